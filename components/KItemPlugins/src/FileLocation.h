// Which local file an item's "URI" names. Only a rooted path ("/x/y" or "\x\y", with or
// without the "\\?\" prefix) or a file URI of this machine ("file:///x/y",
// "file://localhost/x/y", percent-encoded UTF-8) names one. Everything else is refused
// and must never be opened: other schemes (http, ftp, ...), UNC and device-namespace
// paths, drive-letter paths (which cannot exist here), relative paths (their meaning
// would depend on the process's current folder), and the device trees /dev, /proc and
// /sys. Callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kitemplugins {

// The absolute Windows-form path ("\" separators, "." and ".." collapsed) of the file,
// or nothing when the URI is refused.
std::optional<std::wstring> LocalFileFromURI(std::wstring_view uri);

// Whether the path (as LocalFileFromURI gives it) names a regular file, following
// symbolic links. Opening anything else for reading could wait without end (a FIFO)
// or never reach an end (a device); callers test this before they open.
bool IsRegularFile(const std::wstring& path);

}  // namespace kitemplugins
