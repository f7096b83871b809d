// The structure check of a JPEG file: SOI; then marker segments, each with a length
// that must lie inside the file; a frame header (SOFn) before the first scan; at least
// one scan (SOS, then entropy-coded data up to the next marker that is neither a
// stuffed byte nor a restart marker); and EOI. What follows EOI is not looked at. The
// entropy-coded data itself is not decoded.
//
// Album names are the comment segments (COM) whose UTF-8 text starts with "Album=":
// the rest of the text, trailing NULs dropped, in the file's order.
#pragma once

#include "ImageFile.h"

namespace kitemplugins {

// True when the file from the reader's position on is a well-formed JPEG. albums, when
// given, receives the album names met on the way.
bool CheckJpegStructure(FileReader& reader, AlbumNames* albums);

}  // namespace kitemplugins
