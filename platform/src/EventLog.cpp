// The event log: a source handle names the source; each report becomes one escaped line
// appended to the log file with a single write on an O_APPEND descriptor, which the
// kernel keeps whole against every other appender, thread or process, and one syslog
// message. The file is opened for each record, so a platform folder switched or a log
// removed between reports is simply picked up.
#include "platform/EventLog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <new>
#include <stdexcept>

#include "platform/Error.h"
#include "platform/Handle.h"
#include "platform/Host.h"

namespace platform {
namespace {

// What an event log handle refers to. The name is const, so threads reporting through the same
// handle can read it without a lock.
class EventSource : public KernelObject {
public:
    explicit EventSource(std::wstring name) : name(std::move(name)) {}
    const std::wstring name;
};

const char kHex[] = "0123456789abcdef";

// Makes text fit one tab-separated field on one line: a raw tab or line feed inside it would
// otherwise split the record. The backslash is escaped too, so that Unescape can tell an escape
// from literal text. Bytes from 0x80 up, the parts of multi-byte UTF-8 characters, pass through
// unchanged.
std::string Escape(std::wstring_view text) {
    std::string utf8 = ToUtf8(text);
    std::string out;
    out.reserve(utf8.size());
    for (char ch : utf8) {
        // Plain char may be signed; without the cast a UTF-8 byte such as 0xC3 would be negative,
        // pass the test for c < 0x20 and index kHex out of range.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                // Other control characters become two hex digits: 0x1B is written as \x1b, high
                // digit first.
                if (c < 0x20 || c == 0x7F) {
                    out += "\\x";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The inverse of Escape. Bytes are gathered first and converted from UTF-8 in one go, since a
// character may span several bytes. A dangling backslash, an unknown escape or a bad hex digit
// fails the field and leaves text untouched.
bool Unescape(std::string_view field, std::wstring& text) {
    std::string utf8;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            utf8 += field[i];
            continue;
        }
        if (++i == field.size()) return false;
        switch (field[i]) {
            case '\\':
                utf8 += '\\';
                break;
            case 't':
                utf8 += '\t';
                break;
            case 'n':
                utf8 += '\n';
                break;
            case 'r':
                utf8 += '\r';
                break;
            case 'x': {
                // Both digits must lie inside the field. For \x41, i is 1 at the x and the size is
                // 4, so 3 >= 4 is false and the byte 0x41 is added; \x4 has size 3 and is refused.
                if (i + 2 >= field.size()) return false;
                int high = HexValue(field[i + 1]), low = HexValue(field[i + 2]);
                if (high < 0 || low < 0) return false;
                utf8 += static_cast<char>(high * 16 + low);
                i += 2;
                break;
            }
            default:
                return false;
        }
    }
    text = FromUtf8(utf8);
    return true;
}

// Writes UTC with milliseconds, so records do not depend on the local time zone. 1500 ms after the
// epoch gives 1 second and a remainder of 500: 1970-01-01T00:00:01.500Z.
std::string TimeText(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

bool ParseTime(const std::string& text, std::chrono::system_clock::time_point& time) {
    std::tm utc{};
    int millis = 0;
    // All seven numbers must convert, or the record is rejected.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &utc.tm_year, &utc.tm_mon,
                    &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &millis) != 7)
        return false;
    // The tm structure counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
    // timegm then reads the fields as UTC, matching gmtime_r in TimeText.
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    time =
        std::chrono::system_clock::from_time_t(::timegm(&utc)) + std::chrono::milliseconds(millis);
    return true;
}

int SyslogSeverity(WORD type) {
    switch (type) {
        case EVENTLOG_ERROR_TYPE:
            return LOG_ERR;
        case EVENTLOG_WARNING_TYPE:
            return LOG_WARNING;
        case EVENTLOG_AUDIT_FAILURE:
            return LOG_NOTICE;
        // Information, success and audit-success reports end up here, as does an unknown type, so
        // no report is refused for its type.
        default:
            return LOG_INFO;
    }
}

// Accepts plain decimal digits, without sign or spaces, and writes value only on success. T must
// be unsigned.
template <class T>
bool ParseNumber(const std::string& text, T& value) {
    // Ten digits are enough for the largest DWORD, 4294967295, and too few to overflow the 64-bit
    // sum.
    if (text.empty() || text.size() > 10) return false;
    unsigned long long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    // For an unsigned T, ~T{} cast back to T is its largest value. With WORD that is 65535, so the
    // text 65536 is refused instead of wrapping to 0.
    if (n > static_cast<unsigned long long>(static_cast<T>(~T{}))) return false;
    value = static_cast<T>(n);
    return true;
}

// Splits at tabs, which Escape keeps out of the text fields. The order is time, process id,
// source, type, category, event id, raw data in hex, string count, then the strings. On failure
// record may be partly filled, so the caller must drop it.
bool ParseRecord(const std::string& line, EventRecord& record) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t tab = line.find('\t', start);
        // For the last field tab is npos, and the huge length that results makes substr take the
        // rest of the line.
        fields.push_back(line.substr(start, tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    // The fixed fields must exist before they are indexed below.
    if (fields.size() < 8) return false;
    std::size_t count = 0;
    // The count must match the fields actually present, which also bounds the allocation of
    // strings further down. Raw data takes two digits a byte, so an odd length is damage.
    if (!ParseTime(fields[0], record.time) || !ParseNumber(fields[1], record.processId) ||
        !Unescape(fields[2], record.source) || !ParseNumber(fields[3], record.type) ||
        !ParseNumber(fields[4], record.category) || !ParseNumber(fields[5], record.eventId) ||
        !ParseNumber(fields[7], count) || fields.size() != 8 + count || fields[6].size() % 2 != 0)
        return false;
    record.rawData.clear();
    for (std::size_t i = 0; i < fields[6].size(); i += 2) {
        int high = HexValue(fields[6][i]), low = HexValue(fields[6][i + 1]);
        if (high < 0 || low < 0) return false;
        record.rawData.push_back(static_cast<BYTE>(high * 16 + low));
    }
    record.strings.assign(count, std::wstring());
    for (std::size_t i = 0; i < count; ++i)
        if (!Unescape(fields[8 + i], record.strings[i])) return false;
    return true;
}

bool AppendRecord(const std::string& line) {
    int fd = ::open(EventLogPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    ssize_t written;
    // Retried only when a signal interrupted the call before a byte was written, so a retry cannot
    // duplicate part of a record.
    do {
        written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    // Saved first, because close may overwrite errno.
    int writeError = errno;
    ::close(fd);
    if (written < 0) {
        SetLastErrorFromErrno(writeError);
        return false;
    }
    // A short write is reported as a full disk and not continued: a second write could land after
    // another appender's record.
    if (static_cast<std::size_t>(written) != line.size()) {
        SetLastError(ERROR_DISK_FULL);
        return false;
    }
    return true;
}

}  // namespace

std::string EventLogPath() {
    return PlatformDirectory() + "/eventlog.log";
}

// Returns the records in file order. Lines that do not parse are skipped, and a log that cannot be
// opened gives an empty list.
std::vector<EventRecord> ReadEventLog() {
    std::vector<EventRecord> records;
    std::ifstream file(EventLogPath(), std::ios::binary);
    std::string line;
    while (std::getline(file, line)) {
        if (file.eof()) break;  // no line feed yet: the record is still being written
        EventRecord record;
        if (ParseRecord(line, record)) records.push_back(std::move(record));
    }
    return records;
}

}  // namespace platform

HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName) {
    // Only the local machine is served: a null or empty server name is accepted, any other
    // refused.
    if ((lpUNCServerName && *lpUNCServerName) || !lpSourceName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        return platform::InsertHandle(std::make_shared<platform::EventSource>(lpSourceName));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

BOOL DeregisterEventSource(HANDLE hEventLog) {
    // The type is checked before removal, so passing a handle of another kind, such as a file's,
    // does not close it.
    if (!platform::LookupHandleAs<platform::EventSource>(hEventLog) ||
        !platform::RemoveHandle(hEventLog)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID,
                  WORD wNumStrings, DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData) {
    using namespace platform;
    auto source = LookupHandleAs<EventSource>(hEventLog);
    if (!source) return FALSE;
    // Arguments are all checked before the line is built, so a rejected report leaves nothing in
    // the log. A null pointer is fine when its count is zero.
    if ((wNumStrings && !lpStrings) || (dwDataSize && !lpRawData)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (WORD i = 0; i < wNumStrings; ++i) {
        if (!lpStrings[i]) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    try {
        std::string source8 = Escape(source->name);
        std::string line = TimeText(std::chrono::system_clock::now());
        // These columns must stay in the order that ParseRecord reads them.
        line += '\t' + std::to_string(::getpid()) + '\t' + source8 + '\t' + std::to_string(wType) +
                '\t' + std::to_string(wCategory) + '\t' + std::to_string(dwEventID) + '\t';
        const auto* raw = static_cast<const BYTE*>(lpRawData);
        for (DWORD i = 0; i < dwDataSize; ++i) {
            // Two digits a byte, high half first: 0xAF is written as af.
            line += kHex[raw[i] >> 4];
            line += kHex[raw[i] & 0xF];
        }
        // The count tells ParseRecord how many fields must follow, so a line cut short between
        // strings is noticed.
        line += '\t' + std::to_string(wNumStrings);
        std::string message;
        for (WORD i = 0; i < wNumStrings; ++i) {
            std::string text = Escape(lpStrings[i]);
            line += '\t' + text;
            // The syslog text joins the escaped strings with spaces, so it stays on one line as
            // well.
            message += (i ? " " : "") + text;
        }
        line += '\n';
        // The file comes first: when the append fails, the caller gets its error and no syslog
        // message is sent.
        if (!AppendRecord(line)) return FALSE;
        ::syslog(LOG_USER | SyslogSeverity(wType), "%s[%u]: %s", source8.c_str(),
                 static_cast<unsigned>(dwEventID), message.c_str());
        return TRUE;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    } catch (const std::runtime_error&) {
        SetLastError(ERROR_PATH_NOT_FOUND);  // the platform folder cannot be made
        return FALSE;
    }
}
