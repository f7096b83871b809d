// Runs an image structure check on bytes written to a file, with the image placed so
// that the reader's chunk boundary falls inside it, or at the start of the file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "FileReader.h"
#include "ImageFile.h"

namespace fuzz {

using ImageCheck = bool (*)(kitemplugins::FileReader&, kitemplugins::AlbumNames*);

struct ImageRun {
    bool wellFormed = false;
    std::vector<std::wstring> albums;
};

// shift: with 0 the image starts the file; otherwise it starts shift bytes before the
// end of the reader's first chunk, after bytes the reader has already consumed.
ImageRun RunImageCheck(ImageCheck check, std::string_view image, std::size_t shift, bool albums);

// The check at the start of the file and across the chunk boundary, which must agree;
// the album list within its bounds.
ImageRun CheckEverywhere(ImageCheck check, std::string_view image, std::size_t shift);

}  // namespace fuzz
