// The logging configuration: application name and version, the levels of the two
// sinks, the log file and its size limit, read from the user's registry.
#pragma once

#include <string>

#include "platform/Win32.h"

// The application name and version the logger uses. They start as "Quarrin software"
// and ""; the module sets them while it loads, before anything is logged.
extern const wchar_t* g_pszJApplicationName;
extern const wchar_t* g_pszJApplicationVersion;

class CJLogConfig {
public:
    CJLogConfig(const wchar_t* name, const wchar_t* version);
    CJLogConfig(const CJLogConfig&) = default;
    CJLogConfig& operator=(const CJLogConfig&) = default;
    ~CJLogConfig();

    void SetDefaults();
    // HKEY_CURRENT_USER\Software\Quarrin\Logging\<name>: EventLogLevel, FileLogLevel,
    // File (environment expanded) and FileMaxSize; any failure gives the defaults.
    void ReadConfig();

    const wchar_t* m_pszName;
    const wchar_t* m_pszVersion;
    LONG m_nEventLogLevel;
    LONG m_nFileLogLevel;
    std::wstring m_strFile;
    DWORD m_dwFileMaxSize;
};
