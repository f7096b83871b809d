// Bridges from the Win32 surface to the host system, for the platform layer and its
// tests: UTF-8 conversion of wide text and the platform folder that holds the registry,
// the event log and the lock files of named mutexes.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// UTF-8 of a wide text; a value that is no Unicode scalar (a lone surrogate, above
// U+10FFFF) becomes U+FFFD.
std::string ToUtf8(std::wstring_view text);

// Wide text of UTF-8; invalid sequences become U+FFFD each.
std::wstring FromUtf8(std::string_view text);

// The platform folder: $CORVANE_PLATFORM_DIR, else $XDG_DATA_HOME/corvane, else
// ~/.local/share/corvane. Read anew at every call (tests switch it), and created with
// mode 0700 when missing. Throws std::runtime_error when it cannot be created.
std::string PlatformDirectory();

}  // namespace platform
