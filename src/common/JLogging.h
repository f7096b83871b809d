// The process's one logger. Code everywhere writes through CJLogging::LogFormat with a
// level and a printf-style wide format (Windows meaning: "%s" is a wide string); the
// logger forwards each message to the event log and to a UTF-16 log file as the per-user
// configuration in the registry says, read once at the first use. Callable from any
// thread; nothing that goes wrong inside logging ever reaches the caller.
#pragma once

#include <string>
#include <string_view>

#include "platform/Format.h"

enum EJLogLevel {
    EJLogLevel_None = 0,
    EJLogLevel_Error = 1,
    EJLogLevel_Warning = 2,
    EJLogLevel_Info = 3,
    EJLogLevel_Debug = 4,
    EJLogLevel_StackTrace = 5,
};

// The name a level has in the log file ("WARNING"); "" outside 0 to 5.
const wchar_t* JLogLevelName(EJLogLevel level);

struct CJLogLevel {
    EJLogLevel level;
    bool force;
    CJLogLevel(EJLogLevel lvl, bool bForce = false) : level(lvl), force(bForce) {}
};

class CJLogging {
public:
    // Formats and logs one message; a message of level 4 or above is not even formatted
    // unless IsDebuggingLevel().
    template <class... Args>
    static void LogFormat(const CJLogLevel& level, const wchar_t* format, const Args&... args) noexcept {
        if (level.level >= EJLogLevel_Debug && !IsDebuggingLevel()) return;
        try {
            Log(level.level, platform::FormatW(format, args...), level.force);
        } catch (...) {
            ReportInternalFailure(L"CJLogging::LogFormat");
        }
    }

    static void Log(EJLogLevel level, std::wstring_view text, bool force) noexcept;

    // True when a sink is configured above level 3.
    static bool IsDebuggingLevel() noexcept;

    // For the logging code's own failures: the debugger output only.
    static void ReportInternalFailure(const wchar_t* function) noexcept;
};
