// The file content that travels with items: a "URI" names the item's file (a path, or a
// file: URI). The device keeps its own copy of what it was sent, and a received item's
// file is copied to a folder of the PC side. Copies are always named by this component
// (a fresh GUID and a checked extension), never after a path or name the other side
// supplied. Any thread may call.
#pragma once

#include <string>

namespace ktransfer {

// The local path a "URI" names, or empty when it names no local file (another scheme,
// an empty text).
std::wstring PathOfUri(const std::wstring& uri);

// The extension of a file name, with its dot, when it is one to four letters or digits
// long; else empty.
std::wstring SafeExtension(const std::wstring& path);

// Creates the folder and its missing parents; throws CKTransferError when it cannot.
void EnsureFolder(const std::wstring& folder);

// Copies the file into the folder under a new name of the component's own; returns the
// copy's path, or empty when the source cannot be read.
std::wstring CopyIntoFolder(const std::wstring& source, const std::wstring& folder);

std::wstring JoinPath(const std::wstring& folder, const std::wstring& name);

}  // namespace ktransfer
