// Small image files made byte by byte for the tests: PNG chunks with their CRCs, JPEG
// marker segments, and the pieces of a minimal valid file of each format, so that a
// broken variant differs from a good one in exactly the fault under test.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace kitemplugins_test {

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Writes the bytes to a new file (replacing one that is there); whether all were written.
inline bool WriteBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return out.good();
}

inline Bytes BytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

inline void PutBigEndian32(Bytes& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

// CRC-32 as PNG defines it, bit by bit (the module uses a table).
inline uint32_t Crc32(const Bytes& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : data) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// ---- PNG --------------------------------------------------------------------------------

inline const Bytes kPngSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// One chunk; a length or CRC may be forced to a wrong value.
inline Bytes PngChunk(const std::string& type, const Bytes& data,
                      std::optional<uint32_t> length = std::nullopt,
                      std::optional<uint32_t> crc = std::nullopt) {
    Bytes out;
    PutBigEndian32(out, length.value_or(static_cast<uint32_t>(data.size())));
    Bytes typed = BytesOf(type) + data;
    out = out + typed;
    PutBigEndian32(out, crc.value_or(Crc32(typed)));
    return out;
}

inline Bytes IhdrData(uint32_t width, uint32_t height, uint8_t depth = 8, uint8_t colourType = 0) {
    Bytes out;
    PutBigEndian32(out, width);
    PutBigEndian32(out, height);
    out = out + Bytes{depth, colourType, 0, 0, 0};
    return out;
}

inline Bytes Ihdr(uint32_t width = 1, uint32_t height = 1, uint8_t depth = 8,
                  uint8_t colourType = 0) {
    return PngChunk("IHDR", IhdrData(width, height, depth, colourType));
}

// The zlib stream of one 8-bit grey pixel (filter byte 0, value 0).
inline const Bytes kOnePixelData = {0x78, 0x9C, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01};

inline Bytes Idat(const Bytes& data = kOnePixelData) {
    return PngChunk("IDAT", data);
}
inline Bytes Iend() {
    return PngChunk("IEND", {});
}

inline Bytes MinimalPng() {
    return kPngSignature + Ihdr() + Idat() + Iend();
}

// A tEXt chunk "keyword\0text".
inline Bytes PngText(const std::string& keyword, const std::string& text) {
    return PngChunk("tEXt", BytesOf(keyword) + Bytes{0} + BytesOf(text));
}

// An uncompressed iTXt chunk with empty language and translated keyword.
inline Bytes PngInternationalText(const std::string& keyword, const std::string& utf8) {
    return PngChunk("iTXt", BytesOf(keyword) + Bytes{0, 0, 0, 0, 0} + BytesOf(utf8));
}

// ---- JPEG -------------------------------------------------------------------------------

inline const Bytes kSoi = {0xFF, 0xD8};
inline const Bytes kEoi = {0xFF, 0xD9};

// A marker segment; the length may be forced to a wrong value.
inline Bytes JpegSegment(uint8_t marker, const Bytes& payload,
                         std::optional<uint16_t> length = std::nullopt) {
    uint16_t value = length.value_or(static_cast<uint16_t>(payload.size() + 2));
    return Bytes{0xFF, marker, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)} +
           payload;
}

inline Bytes App0() {
    return JpegSegment(0xE0, BytesOf("JFIF") + Bytes{0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
}

inline Bytes Dqt() {
    return JpegSegment(0xDB, Bytes{0x00} + Bytes(64, 1));
}

// A baseline (or, with marker 0xC2, progressive) frame of one 8x8 grey component.
inline Bytes Sof(uint8_t marker = 0xC0, uint16_t width = 8) {
    return JpegSegment(marker, Bytes{8, 0, 8, static_cast<uint8_t>(width >> 8),
                                     static_cast<uint8_t>(width), 1, 1, 0x11, 0});
}

inline Bytes Dht() {
    Bytes counts(16, 0);
    counts[0] = 1;  // one code of length 1
    return JpegSegment(0xC4, Bytes{0x00} + counts + Bytes{0x00});
}

inline Bytes Sos() {
    return JpegSegment(0xDA, Bytes{1, 1, 0x00, 0, 63, 0});
}

// Entropy-coded data with a stuffed 0xFF and a restart marker in it.
inline const Bytes kScanData = {0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD0, 0x78, 0x9A};

inline Bytes MinimalJpeg() {
    return kSoi + App0() + Dqt() + Sof() + Dht() + Sos() + kScanData + kEoi;
}

inline Bytes JpegComment(const std::string& text) {
    return JpegSegment(0xFE, BytesOf(text));
}

}  // namespace kitemplugins_test
