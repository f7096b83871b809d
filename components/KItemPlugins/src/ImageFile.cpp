// Telling image formats apart, and the bounded album-name list shared by the JPEG and
// PNG readers.
#include "ImageFile.h"

#include <algorithm>
#include <cstdint>

#include "FileReader.h"
#include "platform/Text.h"

namespace kitemplugins {

// Maps a MIME type, a path or a file's leading bytes to an ImageFormat, with None for whatever
// matches neither format, and gathers album names without duplicates. The type and path tests look
// at text alone. The byte test peeks, so a structure check can read the same signature again from
// the same position.
ImageFormat ImageFormatOfType(std::wstring_view itemType) {
    if (platform::CompareNoCase(itemType, L"image/jpeg") == 0) return ImageFormat::Jpeg;
    if (platform::CompareNoCase(itemType, L"image/png") == 0) return ImageFormat::Png;
    return ImageFormat::None;
}

ImageFormat ImageFormatOfName(std::wstring_view path) {
    // Separators are searched for along with the dot so that a dotted folder does not count: in
    // "a.png/photo" the last match is the slash, which gives None.
    size_t dot = path.find_last_of(L"./\\");
    if (dot == std::wstring_view::npos || path[dot] != L'.') return ImageFormat::None;
    std::wstring extension = platform::FoldCase(path.substr(dot + 1));
    if (extension == L"jpg" || extension == L"jpeg" || extension == L"jpe" || extension == L"jfif")
        return ImageFormat::Jpeg;
    if (extension == L"png") return ImageFormat::Png;
    return ImageFormat::None;
}

ImageFormat SniffImageFormat(FileReader& reader) {
    static constexpr uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    uint8_t head[8] = {};
    if (reader.Peek(head, 8) && std::equal(head, head + 8, kPng)) return ImageFormat::Png;
    // Two bytes are enough here, so a file too short for the PNG peek is still tested.
    if (reader.Peek(head, 2) && head[0] == 0xFF && head[1] == 0xD8) return ImageFormat::Jpeg;
    return ImageFormat::None;
}

void AlbumNames::Add(std::wstring name) {
    if (name.empty() || m_names.size() >= kMaxNames) return;
    if (std::find(m_names.begin(), m_names.end(), name) != m_names.end()) return;
    m_names.push_back(std::move(name));
}

}  // namespace kitemplugins
