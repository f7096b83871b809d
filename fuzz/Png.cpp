// The PNG structure check, across the reader's buffer boundary. Input: one byte that
// places the boundary (0 to 127 bytes into the image) and, in its high bit, asks for
// every chunk's CRC to be set right first (so that the fuzzer gets past the CRCs to the
// chunk rules); then the file.
#include <string>

#include "FuzzSupport.h"
#include "ImageFiles.h"
#include "PngFile.h"

namespace {

std::uint32_t Crc32(const char* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= static_cast<std::uint8_t>(data[i]);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

void FixCrcs(std::string& file) {
    std::size_t at = 8;
    while (at + 12 <= file.size()) {
        auto byte = [&](std::size_t i) { return std::uint32_t(static_cast<std::uint8_t>(file[i])); };
        std::uint32_t length = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
        if (length > file.size() - at - 12) return;
        std::uint32_t crc = Crc32(file.data() + at + 4, 4 + length);
        std::size_t put = at + 8 + length;
        for (int i = 0; i < 4; ++i) file[put + i] = static_cast<char>(crc >> (24 - 8 * i));
        at = put + 4;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Choices in(data, size);
    std::uint8_t choice = in.Byte();
    std::string file(in.Rest());
    if (choice & 0x80) FixCrcs(file);
    fuzz::CheckEverywhere(kitemplugins::CheckPngStructure, file, choice & 0x7F);
    return 0;
}
