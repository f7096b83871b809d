// Walks a PNG file chunk by chunk and verifies every CRC, streaming each chunk's data
// through the reader's buffer so that no length field decides an allocation.
#include "PngFile.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FileReader.h"
#include "platform/Host.h"

namespace kitemplugins {
namespace {

// Checks a PNG as a stream of chunks: CheckPngStructure reads a chunk's head, runs its data
// through a running CRC, and interprets the chunk only once the stored CRC matches. A few flags
// and the colour type carry the ordering rules from chunk to chunk. Only the header and short text
// chunks are copied, for ValidHeader and AddAlbumFromText. Names are added as they are met, so
// after a false result the list may already hold some.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        // Bitwise CRC-32, lowest bit first. For n = 128, seven rounds shift c down to 1 and the
        // eighth gives 0xEDB88320.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// The value carries over from call to call, so data may arrive in pieces of any size. The caller
// does the inversion at the start and at the end.
uint32_t UpdateCrc(uint32_t crc, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) crc = kCrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

uint32_t BigEndian32(const uint8_t* p) {
    // Each byte is widened before its shift, because as an int a high byte could reach the sign
    // bit. Bytes 00 00 00 0D give 13.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool IsLetter(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Text chunks longer than this cannot hold an album name worth keeping.
constexpr uint32_t kMaxTextChunk = 4096;

// Reads 13 bytes from h, so the caller must have checked the length.
bool ValidHeader(const uint8_t* h, uint8_t& colourType) {
    uint32_t width = BigEndian32(h);
    uint32_t height = BigEndian32(h + 4);
    uint8_t depth = h[8];
    colourType = h[9];
    if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) return false;
    bool depthOk = false;
    // Allowed depths depend on the colour type: 4 bits is valid for greyscale (0) and palette (3)
    // but refused for RGB (2).
    switch (colourType) {
        case 0:
            depthOk = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
            break;
        case 3:
            depthOk = depth == 1 || depth == 2 || depth == 4 || depth == 8;
            break;
        case 2:
        case 4:
        case 6:
            depthOk = depth == 8 || depth == 16;
            break;
        default:
            return false;
    }
    // Compression and filter method 0; interlace none or Adam7.
    return depthOk && h[10] == 0 && h[11] == 0 && h[12] <= 1;
}

void AddAlbumFromText(const char type[4], const std::vector<uint8_t>& data, AlbumNames& albums) {
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    size_t keywordEnd = text.find('\0');
    // The keyword must match exactly, case included, and end in a NUL: "Album", NUL, "Trip" leaves
    // "Trip".
    if (keywordEnd == std::string_view::npos || text.substr(0, keywordEnd) != "Album") return;
    text.remove_prefix(keywordEnd + 1);
    std::wstring name;
    if (std::memcmp(type, "tEXt", 4) == 0) {
        // Latin-1 byte values equal their Unicode code points. Without the unsigned cast, bytes
        // from 0x80 up could turn negative where char is signed.
        for (char c : text) name += static_cast<wchar_t>(static_cast<unsigned char>(c));
    } else {
        // Compression flag and method, language tag, translated keyword, then the text.
        if (text.size() < 2 || text[0] != 0) return;
        text.remove_prefix(2);
        // Drops the language tag and then the translated keyword; either may be empty, but its NUL
        // must be there.
        for (int field = 0; field < 2; ++field) {
            size_t end = text.find('\0');
            if (end == std::string_view::npos) return;
            text.remove_prefix(end + 1);
        }
        name = platform::FromUtf8(text);
    }
    // The limit counts bytes as stored in the file, not converted characters.
    if (text.size() <= AlbumNames::kMaxNameBytes) albums.Add(std::move(name));
}

}  // namespace

bool CheckPngStructure(FileReader& reader, AlbumNames* albums) {
    static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    uint8_t signature[8];
    if (!reader.Read(signature, 8) || std::memcmp(signature, kSignature, 8) != 0) return false;

    bool first = true;
    bool sawPalette = false;
    bool sawData = false;
    bool inData = false;  // the previous chunk was an IDAT
    uint8_t colourType = 0;
    for (;;) {
        uint8_t head[8];
        if (!reader.Read(head, 8)) return false;
        uint32_t length = BigEndian32(head);
        char type[4];
        std::memcpy(type, head + 4, 4);
        for (uint8_t c : std::string_view(type, 4))
            if (!IsLetter(c)) return false;
        // The data and the CRC must both be inside the file.
        if (length > 0x7FFFFFFFu || ULONGLONG{length} + 4 > reader.Remaining()) return false;

        auto is = [&](const char* name) { return std::memcmp(type, name, 4) == 0; };
        // A longer text chunk still has its CRC verified but is not copied, and is then passed
        // over like other ancillary chunks.
        bool keepText = albums && (is("tEXt") || is("iTXt")) && length <= kMaxTextChunk;
        bool keepHeader = is("IHDR") && length == 13;
        std::vector<uint8_t> kept;
        // The CRC covers the type and the data, but not the length field.
        uint32_t crc = UpdateCrc(0xFFFFFFFFu, head + 4, 4);
        bool read = reader.Consume(length, [&](const uint8_t* data, size_t size) {
            crc = UpdateCrc(crc, data, size);
            if (keepText || keepHeader) kept.insert(kept.end(), data, data + size);
        });
        uint8_t stored[4];
        if (!read || !reader.Read(stored, 4) || BigEndian32(stored) != (crc ^ 0xFFFFFFFFu))
            return false;

        // Refuses both a first chunk that is not IHDR and an IHDR further on.
        if (first != is("IHDR")) return false;  // IHDR first, and only first
        first = false;
        bool isData = is("IDAT");
        if (isData && sawData && !inData) return false;  // IDATs must be consecutive
        if (keepHeader) {
            if (!ValidHeader(kept.data(), colourType)) return false;
        } else if (is("IHDR")) {
            return false;
        } else if (is("PLTE")) {
            // A palette must precede the image data and holds three bytes per entry: 768 bytes
            // make 256 entries, while 767 are refused.
            if (sawData || length == 0 || length % 3 != 0) return false;
            sawPalette = true;
        } else if (isData) {
            if (colourType == 3 && !sawPalette) return false;
            sawData = true;
        } else if (is("IEND")) {
            // The only way to succeed: an empty IEND after at least one IDAT.
            return length == 0 && sawData;
        } else if (keepText) {
            AddAlbumFromText(type, kept, *albums);
        } else if (type[0] >= 'A' && type[0] <= 'Z') {
            return false;  // a critical chunk this reader does not know
        }
        // Any other chunk clears this, so an IDAT after it is refused.
        inData = isData;
    }
}

}  // namespace kitemplugins
