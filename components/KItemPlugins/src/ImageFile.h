// What the image plug-in knows of image files in general: the formats it checks, how
// a format is told from an item type, a file name or the file's first bytes, and the
// list the album names of an image are gathered in. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kitemplugins {

class FileReader;

enum class ImageFormat { None, Jpeg, Png };

// By MIME type, without regard to case: "image/jpeg", "image/png".
ImageFormat ImageFormatOfType(std::wstring_view itemType);
// By the file name's extension: .jpg, .jpeg, .jpe, .jfif, .png (any case).
ImageFormat ImageFormatOfName(std::wstring_view path);
// By the signature at the reader's position, which it does not move.
ImageFormat SniffImageFormat(FileReader& reader);

// The album names of one image, in the order met, each once. Empty names and those
// longer than kMaxNameBytes in the file are left out, and at most kMaxNames are kept,
// so that a file cannot make the list grow without bound.
class AlbumNames {
public:
    static constexpr size_t kMaxNameBytes = 1024;
    static constexpr size_t kMaxNames = 256;

    void Add(std::wstring name);
    const std::vector<std::wstring>& Names() const { return m_names; }

private:
    std::vector<std::wstring> m_names;
};

}  // namespace kitemplugins
