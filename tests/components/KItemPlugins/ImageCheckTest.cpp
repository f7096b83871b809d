// The image plug-in's structure checks on PNG and JPEG files made byte by byte: every
// good file is usable, and each broken variant (one fault each) is corrupt, never read
// past its end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PluginTest.h"

namespace kitemplugins_test {
namespace {

// Runs the image plug-in over tables of PNG and JPEG files held in memory. PngCases and JpegCases
// assemble the bytes from the shared chunk and segment helpers, and ImageFileCheck writes each one
// to disk and compares the status returned by Check. The item type is part of each case, so
// content of one format can be offered under the other's type. Further tests pin the CRC helper
// that the PNG cases rest on, the choice made when an item has no type, and the laxer answer for
// files that are not images.
struct FileCase {
    const char* name;
    const wchar_t* itemType;
    Bytes bytes;
    LONG expected;
};

// Lets GoogleTest name the case in its messages instead of dumping the struct's bytes.
std::ostream& operator<<(std::ostream& out, const FileCase& c) {
    return out << c.name;
}

// Needs drop to be no larger than the size, as the unsigned subtraction would wrap otherwise.
// Works on its own copy, so the caller's bytes stay whole.
Bytes Truncated(Bytes bytes, size_t drop) {
    bytes.resize(bytes.size() - drop);
    return bytes;
}

// The index is checked: at() throws when it lies past the end, so a miscounted offset cannot pass
// unnoticed.
Bytes WithByte(Bytes bytes, size_t index, uint8_t value) {
    bytes.at(index) = value;
    return bytes;
}

// Scan data long enough to cross the reader's 64 KiB chunks several times, with a
// stuffed byte and a restart marker straddling chunk edges somewhere.
Bytes LongScanData() {
    Bytes data;
    for (size_t i = 0; data.size() < 200000; ++i) {
        data.push_back(static_cast<uint8_t>(i * 7));
        // In scan data 0xFF starts a marker unless a zero follows. The first one comes at i = 73,
        // where 73 * 7 = 511 has the low byte 0xFF.
        if (data.back() == 0xFF) data.push_back(0x00);
        // Restart markers run from 0xD0 to 0xD7. The step is odd, so the number changes each time:
        // i = 0 gives 0xD0, 4093 gives 0xD5 and 8186 gives 0xD2. They are therefore not in
        // counting order.
        if (i % 4093 == 0) data = data + Bytes{0xFF, static_cast<uint8_t>(0xD0 + i % 8)};
    }
    return data;
}

// A byte pattern, not a zlib stream: it begins with 5, which is no deflate header. The case using
// it expects usable, so only chunk structure and CRC count here, not the compressed content.
Bytes LongIdat() {
    Bytes data(150000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 5);
    return data;
}

constexpr LONG kUsable = EKItemFileStatus_Usable;
constexpr LONG kCorrupt = EKItemFileStatus_Corrupt;
const wchar_t* const kPng = L"image/png";
const wchar_t* const kJpeg = L"image/jpeg";

std::vector<FileCase> PngCases() {
    const Bytes good = MinimalPng();
    // Signature and IHDR take 8 + 25 = 33 bytes. DataFlippedUnderCrc adds 9 to that, skipping the
    // IDAT's length and type (8 bytes) and its first data byte, and so changes 0x9C to 0 while the
    // stored CRC stays.
    const Bytes head = kPngSignature + Ihdr();
    // PngChunk computes a matching CRC unless one is forced, so cases such as ZeroWidth or
    // IhdrOfTwelveBytes fail for their content and not for a checksum. TruncatedInIdat drops the
    // 12-byte IEND and 6 bytes more: the IDAT's CRC and its last two data bytes. ZZZZ counts as
    // critical because its first letter is upper case, while tIME and tEXt may be skipped.
    return {
        {"MinimalPng", kPng, good, kUsable},
        {"AncillaryChunksAndBytesAfterIend", kPng,
         head + PngText("Title", "x") + Idat() + PngChunk("tIME", Bytes(7, 1)) + Iend() +
             Bytes{1, 2, 3},
         kUsable},
        {"IdatSplitInTwo", kPng, head + Idat({0x78, 0x9C, 0x63}) + Idat({0x60, 0, 0}) + Iend(),
         kUsable},
        {"PaletteImageWithPlte", kPng,
         kPngSignature + Ihdr(1, 1, 8, 3) + PngChunk("PLTE", {0, 0, 0}) + Idat() + Iend(), kUsable},
        {"IdatLargerThanTheReadChunk", kPng, head + Idat(LongIdat()) + Iend(), kUsable},
        {"UpperCaseTypeName", L"IMAGE/PNG", good, kUsable},

        {"EmptyFile", kPng, {}, kCorrupt},
        {"BadSignature", kPng, WithByte(good, 1, 'Q'), kCorrupt},
        {"SignatureOnly", kPng, kPngSignature, kCorrupt},
        {"TruncatedInIdat", kPng, Truncated(head + Idat() + Iend(), Iend().size() + 6), kCorrupt},
        {"TruncatedInIendCrc", kPng, Truncated(good, 1), kCorrupt},
        {"BadIdatCrc", kPng,
         head + PngChunk("IDAT", kOnePixelData, std::nullopt, 0x12345678) + Iend(), kCorrupt},
        {"BadIendCrc", kPng, head + Idat() + PngChunk("IEND", {}, std::nullopt, 0), kCorrupt},
        {"DataFlippedUnderCrc", kPng, WithByte(good, head.size() + 9, 0x00), kCorrupt},
        {"LengthPastEndOfFile", kPng, head + PngChunk("IDAT", kOnePixelData, 1000000) + Iend(),
         kCorrupt},
        {"LengthAboveTheLimit", kPng, head + PngChunk("IDAT", kOnePixelData, 0xFFFFFFF0u) + Iend(),
         kCorrupt},
        {"MissingIend", kPng, head + Idat(), kCorrupt},
        {"NoIdat", kPng, head + Iend(), kCorrupt},
        {"IhdrNotFirst", kPng, kPngSignature + PngText("Title", "x") + Ihdr() + Idat() + Iend(),
         kCorrupt},
        {"SecondIhdr", kPng, head + Ihdr() + Idat() + Iend(), kCorrupt},
        {"IhdrOfTwelveBytes", kPng,
         kPngSignature + PngChunk("IHDR", Truncated(IhdrData(1, 1), 1)) + Idat() + Iend(),
         kCorrupt},
        {"ZeroWidth", kPng, kPngSignature + Ihdr(0, 1) + Idat() + Iend(), kCorrupt},
        {"DepthInvalidForColourType", kPng, kPngSignature + Ihdr(1, 1, 4, 2) + Idat() + Iend(),
         kCorrupt},
        {"PaletteImageWithoutPlte", kPng, kPngSignature + Ihdr(1, 1, 8, 3) + Idat() + Iend(),
         kCorrupt},
        {"IdatsNotConsecutive", kPng, head + Idat() + PngText("Title", "x") + Idat() + Iend(),
         kCorrupt},
        {"UnknownCriticalChunk", kPng, head + PngChunk("ZZZZ", {1}) + Idat() + Iend(), kCorrupt},
        {"ChunkTypeNotLetters", kPng, head + PngChunk("ID1T", {1}) + Idat() + Iend(), kCorrupt},
        {"IendWithData", kPng, head + Idat() + PngChunk("IEND", {0}), kCorrupt},
        {"JpegContentUnderPngType", kPng, MinimalJpeg(), kCorrupt},
    };
}

std::vector<FileCase> JpegCases() {
    // All that comes before the scan header, so the cases built on it can go wrong only from the
    // scan on.
    const Bytes frame = kSoi + App0() + Dqt() + Sof() + Dht();
    // In ScanDataAcrossReadChunks the 65000-byte segment puts the start of the scan data at offset
    // 65120, just 416 bytes short of the first 64 KiB edge. A segment's length counts its own two
    // bytes, so 1 is impossible, and 4 covers two of twenty payload bytes, leaving 0x11 where a
    // marker should begin. ScanOfFiveComponents has a length that fits its content; only the count
    // exceeds the format's limit of four.
    return {
        {"MinimalJpeg", kJpeg, MinimalJpeg(), kUsable},
        {"FillBytesBeforeMarkers", kJpeg,
         kSoi + Bytes{0xFF} + App0() + Dqt() + Sof() + Dht() + Sos() + kScanData +
             Bytes{0xFF, 0xFF, 0xD9},
         kUsable},
        {"ProgressiveWithTwoScans", kJpeg,
         kSoi + App0() + Dqt() + Sof(0xC2) + Dht() + Sos() + kScanData + Dht() + Sos() + kScanData +
             kEoi,
         kUsable},
        {"ScanDataAcrossReadChunks", kJpeg,
         kSoi + JpegSegment(0xE1, Bytes(65000, 0xAB)) + Dqt() + Sof() + Dht() + Sos() +
             LongScanData() + kEoi,
         kUsable},
        {"BytesAfterEoi", kJpeg, MinimalJpeg() + Bytes{0, 1, 2, 0xFF}, kUsable},
        {"CommentSegment", kJpeg,
         kSoi + JpegComment("hello") + Dqt() + Sof() + Dht() + Sos() + kScanData + kEoi, kUsable},

        {"EmptyFile", kJpeg, {}, kCorrupt},
        {"NoSoi", kJpeg, Bytes{0xFF, 0xE0} + MinimalJpeg(), kCorrupt},
        {"SoiOnly", kJpeg, kSoi, kCorrupt},
        {"EoiRightAfterSoi", kJpeg, kSoi + kEoi, kCorrupt},
        {"NoScanBeforeEoi", kJpeg, frame + kEoi, kCorrupt},
        {"MissingEoi", kJpeg, frame + Sos() + kScanData, kCorrupt},
        {"TruncatedInSegment", kJpeg, Truncated(kSoi + App0() + Dqt(), 10), kCorrupt},
        {"TruncatedInScanHeader", kJpeg, frame + Truncated(Sos(), 2), kCorrupt},
        {"SegmentLengthPastEnd", kJpeg,
         kSoi + JpegSegment(0xE1, Bytes(10, 0), 0xFFF0) + Dqt() + Sof() + Sos() + kScanData + kEoi,
         kCorrupt},
        {"SegmentLengthBelowTwo", kJpeg, kSoi + JpegSegment(0xE0, {}, 1) + MinimalJpeg(), kCorrupt},
        {"SegmentLengthTooShortForItsContent", kJpeg,
         kSoi + JpegSegment(0xE0, Bytes(20, 0x11), 4) + Dqt() + Sof() + Sos() + kScanData + kEoi,
         kCorrupt},
        {"ScanBeforeFrame", kJpeg, kSoi + App0() + Dqt() + Dht() + Sos() + kScanData + kEoi,
         kCorrupt},
        {"FrameOfZeroWidth", kJpeg, kSoi + Sof(0xC0, 0) + Sos() + kScanData + kEoi, kCorrupt},
        {"FrameComponentCountDisagreesWithLength", kJpeg,
         kSoi + JpegSegment(0xC0, {8, 0, 8, 0, 8, 2, 1, 0x11, 0}) + Sos() + kScanData + kEoi,
         kCorrupt},
        {"ScanOfFiveComponents", kJpeg,
         frame + JpegSegment(0xDA, {5, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 0, 63, 0}) + kScanData + kEoi,
         kCorrupt},
        {"SecondSoi", kJpeg, kSoi + MinimalJpeg(), kCorrupt},
        {"PngContentUnderJpegType", kJpeg, MinimalPng(), kCorrupt},
    };
}

class ImageFileCheck : public PluginTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(ImageFileCheck, GivesTheStatusOfTheFilesStructure) {
    const FileCase& c = GetParam();
    // The .img extension hints at neither format, so the item type has to select the check.
    std::string path = WriteFile(std::string(c.name) + ".img", c.bytes);
    EXPECT_EQ(c.expected, Check(c.itemType, Wide(path)));
}

// Case names must be unique within one instantiation only; EmptyFile can occur in both tables
// because the Png and Jpeg prefixes keep the tests apart.
INSTANTIATE_TEST_SUITE_P(Png, ImageFileCheck, ::testing::ValuesIn(PngCases()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Jpeg, ImageFileCheck, ::testing::ValuesIn(JpegCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Compares the whole chunk, so the zero length and the big-endian order of the CRC are pinned as
// well.
TEST(TestImageBytes, CrcMatchesTheKnownCrcOfAnEmptyIend) {
    // The CRC of "IEND" is fixed by the format; a wrong helper would make every "good"
    // file of these tests corrupt.
    EXPECT_EQ(Iend(), (Bytes{0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82}));
}

// An empty type leaves the property off the item. The extensions are swapped on purpose: usable
// can then only come from looking at the content. The GIF header has to be corrupt, which also
// shows that the image plug-in was chosen, as the file plug-in accepts any readable file.
TEST_F(PluginTest, ImageWithoutTypeIsCheckedAsWhatItsBytesShow) {
    // Chosen by its name alone; the name does not match the content.
    std::string png = WriteFile("really-a-png.jpg", MinimalPng());
    std::string jpeg = WriteFile("really-a-jpeg.png", MinimalJpeg());
    std::string neither = WriteFile("neither.png", BytesOf("GIF89a"));
    EXPECT_EQ(EKItemFileStatus_Usable, Check(L"", Wide(png)));
    EXPECT_EQ(EKItemFileStatus_Usable, Check(L"", Wide(jpeg)));
    EXPECT_EQ(EKItemFileStatus_Corrupt, Check(L"", Wide(neither)));
}

// Neither an empty file nor text under an audio type is faulted, since the content is not judged;
// only the absent file gets another status.
TEST_F(PluginTest, FilePluginCallsAnyReadableFileUsable) {
    std::string empty = WriteFile("empty.txt", {});
    std::string text = WriteFile("notes.txt", BytesOf("not an image"));
    EXPECT_EQ(EKItemFileStatus_Usable, Check(L"text/plain", Wide(empty)));
    EXPECT_EQ(EKItemFileStatus_Usable, Check(L"audio/mpeg", Wide(text)));
    EXPECT_EQ(EKItemFileStatus_Missing, Check(L"audio/mpeg", Wide(ScratchDir() + "/absent.mp3")));
}

}  // namespace
}  // namespace kitemplugins_test
