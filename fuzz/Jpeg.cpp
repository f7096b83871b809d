// The JPEG structure check, across the reader's buffer boundary. Input: one byte that
// places the boundary (0 to 255 bytes into the image), then the file.
#include "FuzzSupport.h"
#include "ImageFiles.h"
#include "JpegFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Choices in(data, size);
    std::size_t shift = in.Byte();
    fuzz::CheckEverywhere(kitemplugins::CheckJpegStructure, in.Rest(), shift);
    return 0;
}
