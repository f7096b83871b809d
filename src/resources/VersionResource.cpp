// Writes the module's version resource (a VS_VERSIONINFO block, little-endian, UTF-16
// keys and texts) to argv[1]: file and product version 2.5.195.0, a DLL, US English.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr std::uint16_t kMajor = 2, kMinor = 5, kBuild = 195, kRevision = 0;
constexpr char kVersionText[] = "2.5.195.0";

using Bytes = std::vector<std::uint8_t>;

void Word(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void Dword(Bytes& out, std::uint32_t value) {
    Word(out, static_cast<std::uint16_t>(value));
    Word(out, static_cast<std::uint16_t>(value >> 16));
}
// ASCII text as UTF-16 with its terminator.
void Text(Bytes& out, const std::string& text) {
    for (char c : text) Word(out, static_cast<std::uint8_t>(c));
    Word(out, 0);
}
void Align(Bytes& out) {
    while (out.size() % 4) out.push_back(0);
}

// One block: length, value length (bytes, or characters for text), type (1 text, 0
// binary), key, the value, then the children, each on a 32-bit boundary.
Bytes Block(const std::string& key, const Bytes& value, std::uint16_t valueLength, std::uint16_t type,
            const std::vector<Bytes>& children = {}) {
    Bytes out;
    Word(out, 0);
    Word(out, valueLength);
    Word(out, type);
    Text(out, key);
    Align(out);
    out.insert(out.end(), value.begin(), value.end());
    for (const Bytes& child : children) {
        Align(out);
        out.insert(out.end(), child.begin(), child.end());
    }
    out[0] = static_cast<std::uint8_t>(out.size());
    out[1] = static_cast<std::uint8_t>(out.size() >> 8);
    return out;
}

Bytes String(const std::string& key, const std::string& value) {
    Bytes text;
    Text(text, value);
    return Block(key, text, static_cast<std::uint16_t>(value.size() + 1), 1);
}

Bytes VersionInfo() {
    Bytes fixed;
    Dword(fixed, 0xFEEF04BD);  // signature
    Dword(fixed, 0x00010000);  // structure version
    for (int i = 0; i < 2; ++i) {  // file version, then product version
        Dword(fixed, (std::uint32_t{kMajor} << 16) | kMinor);
        Dword(fixed, (std::uint32_t{kBuild} << 16) | kRevision);
    }
    Dword(fixed, 0x3F);     // flags mask
    Dword(fixed, 0);        // flags
    Dword(fixed, 0x40004);  // VOS_NT_WINDOWS32
    Dword(fixed, 2);        // VFT_DLL
    Dword(fixed, 0);        // subtype
    Dword(fixed, 0);        // date
    Dword(fixed, 0);

    const Bytes table = Block("040904b0", {}, 0, 1,
                              {String("CompanyName", "Quarrin"),
                               String("FileDescription", "Corvane synchronization service"),
                               String("FileVersion", kVersionText),
                               String("InternalName", "KSynchronizationService"),
                               String("OriginalFilename", "KSynchronizationService.DLL"),
                               String("ProductName", "Quarrin Corvane"),
                               String("ProductVersion", kVersionText)});
    Bytes translation;
    Dword(translation, 0x04B00409);  // US English, Unicode
    return Block("VS_VERSION_INFO", fixed, static_cast<std::uint16_t>(fixed.size()), 0,
                 {Block("StringFileInfo", {}, 0, 1, {table}),
                  Block("VarFileInfo", {}, 0, 1, {Block("Translation", translation, 4, 0)})});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const Bytes bytes = VersionInfo();
    std::FILE* file = std::fopen(argv[1], "wb");
    if (!file) return 1;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written ? 0 : 1;
}
