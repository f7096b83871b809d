// Walks a JPEG file's markers and segments without decoding the image: enough to tell
// a file that a device can read from one that is truncated or damaged.
#include "JpegFile.h"

#include <cstdint>
#include <string>
#include <vector>

#include "FileReader.h"
#include "platform/Host.h"

namespace kitemplugins {
namespace {

constexpr uint8_t kSOI = 0xD8;
constexpr uint8_t kEOI = 0xD9;
constexpr uint8_t kSOS = 0xDA;
constexpr uint8_t kCOM = 0xFE;
constexpr uint8_t kTEM = 0x01;

bool IsRestart(uint8_t marker) {
    return marker >= 0xD0 && marker <= 0xD7;
}

// SOF0 to SOF15, without DHT (C4), JPG (C8) and DAC (CC), which share the range.
bool IsFrameHeader(uint8_t marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// The marker after 0xFF and any fill bytes; false at the end of the file.
bool ReadMarkerCode(FileReader& reader, uint8_t& marker) {
    do {
        if (!reader.ReadByte(marker)) return false;
    } while (marker == 0xFF);
    return true;
}

bool CheckFrameHeader(const std::vector<uint8_t>& header) {
    // P, Y (2), X (2), Nf, then three bytes per component.
    if (header.size() < 6) return false;
    unsigned width = (header[3] << 8) | header[4];
    unsigned components = header[5];
    return width > 0 && components > 0 && header.size() == 6 + 3 * size_t{components};
}

bool CheckScanHeader(const std::vector<uint8_t>& header) {
    // Ns, two bytes per component, Ss, Se, Ah/Al.
    if (header.empty()) return false;
    unsigned components = header[0];
    return components >= 1 && components <= 4 && header.size() == 4 + 2 * size_t{components};
}

void AddAlbumFromComment(const std::vector<uint8_t>& text, AlbumNames& albums) {
    static constexpr char kPrefix[] = "Album=";
    constexpr size_t kPrefixLength = sizeof kPrefix - 1;
    if (text.size() < kPrefixLength ||
        std::string(text.begin(), text.begin() + kPrefixLength) != kPrefix)
        return;
    size_t end = text.size();
    while (end > kPrefixLength && text[end - 1] == 0) --end;
    if (end - kPrefixLength > AlbumNames::kMaxNameBytes) return;
    albums.Add(platform::FromUtf8(std::string_view(
        reinterpret_cast<const char*>(text.data()) + kPrefixLength, end - kPrefixLength)));
}

}  // namespace

bool CheckJpegStructure(FileReader& reader, AlbumNames* albums) {
    uint8_t start[2];
    if (!reader.Read(start, 2) || start[0] != 0xFF || start[1] != kSOI) return false;

    bool sawFrame = false;
    bool sawScan = false;
    bool havePending = false;  // a scan ended at a marker already read
    uint8_t marker = 0;
    for (;;) {
        if (havePending) {
            havePending = false;
        } else {
            uint8_t lead;
            // Anything but a marker between segments means the lengths are off.
            if (!reader.ReadByte(lead) || lead != 0xFF) return false;
            if (!ReadMarkerCode(reader, marker)) return false;
        }

        if (marker == kEOI) return sawScan;
        if (marker == kSOI || marker == 0x00) return false;
        if (marker == kTEM || IsRestart(marker)) continue;  // no length, no payload

        uint8_t lengthBytes[2];
        if (!reader.Read(lengthBytes, 2)) return false;
        unsigned length = (lengthBytes[0] << 8) | lengthBytes[1];
        if (length < 2 || length - 2 > reader.Remaining()) return false;
        size_t payload = length - 2;

        // Headers and comments are read whole: a 16-bit length bounds them at 64 KiB.
        bool readWhole = IsFrameHeader(marker) || marker == kSOS || (marker == kCOM && albums);
        if (!readWhole) {
            if (!reader.Skip(payload)) return false;
            continue;
        }
        std::vector<uint8_t> data(payload);
        if (!reader.Read(data.data(), payload)) return false;

        if (IsFrameHeader(marker)) {
            if (!CheckFrameHeader(data)) return false;
            sawFrame = true;
        } else if (marker == kCOM) {
            AddAlbumFromComment(data, *albums);
        } else {
            if (!sawFrame || !CheckScanHeader(data)) return false;
            // Entropy-coded data: 0xFF 0x00 is a stuffed byte and 0xFF RSTn a restart;
            // any other marker ends the scan.
            for (;;) {
                if (!reader.SkipPast(0xFF) || !ReadMarkerCode(reader, marker)) return false;
                if (marker != 0x00 && !IsRestart(marker)) break;
            }
            sawScan = true;
            havePending = true;
        }
    }
}

}  // namespace kitemplugins
