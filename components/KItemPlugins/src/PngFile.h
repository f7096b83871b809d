// The structure check of a PNG file: the signature; then chunks, each with a length
// that must lie inside the file, a type of four letters and a CRC that matches, from
// an IHDR first (13 bytes, non-zero width and height, a valid bit depth for its colour
// type) through consecutive IDATs (after a PLTE for palette images) to IEND. An unknown
// critical chunk makes the file unreadable, as it does for a decoder. What follows IEND
// is not looked at. The compressed image data itself is not inflated.
//
// Album names are the tEXt chunks with keyword "Album" (Latin-1 text) and the
// uncompressed iTXt chunks with that keyword (UTF-8 text), in the file's order.
#pragma once

#include "ImageFile.h"

namespace kitemplugins {

// True when the file from the reader's position on is a well-formed PNG. albums, when
// given, receives the album names met on the way.
bool CheckPngStructure(FileReader& reader, AlbumNames* albums);

}  // namespace kitemplugins
