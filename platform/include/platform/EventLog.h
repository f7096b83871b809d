// The event log: RegisterEventSourceW, ReportEventW and DeregisterEventSource. Every
// reported event is appended as one line to "eventlog.log" in the platform folder (read
// anew at each report) and sent to syslog (facility LOG_USER, severity from the type).
// Any thread and any number of processes may report at once: a record is written with
// one append, so records never interleave. The server name must be null or empty (there
// is only the local computer); raw data is logged, the user SID is ignored.
//
// Record format, UTF-8, fields separated by one tab, the line ended by "\n":
//   time      UTC as 2024-05-01T12:34:56.789Z
//   pid       decimal process id of the reporter
//   source    the source name given to RegisterEventSourceW
//   type      decimal wType (EVENTLOG_ERROR_TYPE ...)
//   category  decimal wCategory
//   event     decimal dwEventID
//   data      the raw data as lower-case hex pairs, empty when there is none
//   count     decimal number of strings
//   string... one field per insertion string
// The text fields (source, strings) escape "\" as "\\", tab as "\t", line feed as "\n",
// carriage return as "\r" and every other character below U+0020 and U+007F as "\xHH".
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Types.h"

typedef PVOID PSID;

#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010

// A handle to the source, or null (GetLastError: ERROR_INVALID_PARAMETER for a server
// name or a missing source name).
HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName);
// FALSE with ERROR_INVALID_HANDLE when hEventLog is no event source.
BOOL DeregisterEventSource(HANDLE hEventLog);
// FALSE with ERROR_INVALID_HANDLE for a handle that is no event source,
// ERROR_INVALID_PARAMETER for strings or data announced but missing, or the error of the
// failed append; syslog failures are not reported.
BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                  WORD wNumStrings, DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData);

namespace platform {

struct EventRecord {
    std::chrono::system_clock::time_point time;
    DWORD processId = 0;
    std::wstring source;
    WORD type = 0;
    WORD category = 0;
    DWORD eventId = 0;
    std::vector<BYTE> rawData;
    std::vector<std::wstring> strings;
};

// The records of the event log in the current platform folder, oldest first; empty when
// there is no log. A line that does not parse (a record being written) is skipped.
std::vector<EventRecord> ReadEventLog();

// The path of the event log file in the current platform folder.
std::string EventLogPath();

}  // namespace platform
