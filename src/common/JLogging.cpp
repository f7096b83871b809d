// The logger: its one instance, the front end, the configuration and the two sinks.
// The logging code does not use the handler chain: a failure inside it goes to the
// debugger output and the logging call returns normally.
#include "common/JLogging.h"

#include <cstring>
#include <mutex>

#include "common/JException.h"
#include "common/JFile.h"
#include "common/JFileUtilities.h"
#include "common/JLogSinks.h"
#include "common/JRegistry.h"
#include "common/JString.h"
#include "common/JTime.h"
#include "platform/EventLog.h"
#include "platform/Host.h"

// The first log call or level query builds the logger, which reads the registry settings once,
// gives each sink a copy and prepares it; after that, messages are filtered by level for each sink
// in turn. A sink needs its configuration before it is prepared, because the event source takes
// its name from it and the file mutex is named after the file. Later calls only read the settings
// and so take no lock, while writers of the log file take turns on the mutex. Each sink catches
// its own failures, so trouble with the event log does not keep a message from the file.
const wchar_t* g_pszJApplicationName = L"Quarrin software";
// Both pointers are read once, when the logger is set up; a value assigned later has no effect.
// Only the pointers are kept, so the strings must live as long as the logger.
const wchar_t* g_pszJApplicationVersion = L"";

namespace {

const wchar_t kLoggingKey[] = L"HKEY_CURRENT_USER\\Software\\Quarrin\\Logging";
// Writing under this machine-wide key normally needs administrator rights, so InitEventResources
// has to be able to fail without stopping the log.
const wchar_t kEventSourceKey[] = L"HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\EventLog\\Application";
const wchar_t kMessageFileName[] = L"JEventMessages.dll";
const wchar_t kLibraryVersion[] = L"0.8.481";

// A null e stands for an exception that is not a CJException. Building the message can itself run
// out of memory; the handler then sends a literal, which needs no allocation, and nothing leaves
// the function.
void ReportLoggingFailure(const wchar_t* function, const CJException* e) noexcept {
    try {
        std::wstring text = e ? std::wstring(L"Error in logging function ") + function + L" : \n" + e->GetFullText()
                              : std::wstring(L"Access violation in logging function ") + function;
        OutputDebugStringW(text.c_str());
    } catch (...) {
        OutputDebugStringW(L"Error in logging function\n");
    }
}

}  // namespace

#define JLOG_TRY try
// Must directly follow a JLOG_TRY block. The handlers fall through to the code after them, so a
// function with a result still needs a return statement there.
#define JLOG_CATCH(function)                                         \
    catch (const CJException& e) { ReportLoggingFailure(function, &e); } \
    catch (...) { ReportLoggingFailure(function, nullptr); }

const wchar_t* JLogLevelName(EJLogLevel level) {
    // Indexed by the level's value, so the order must match EJLogLevel. The longest name,
    // STACKTRACE, has 10 characters, the width to which CJFileLog::Log pads this column.
    static const wchar_t* const kNames[] = {L"NONE", L"ERROR", L"WARNING", L"INFO", L"DEBUG", L"STACKTRACE"};
    return level >= EJLogLevel_None && level <= EJLogLevel_StackTrace ? kNames[level] : L"";
}

// ---- Configuration ----------------------------------------------------------------------

CJLogConfig::CJLogConfig(const wchar_t* name, const wchar_t* version) : m_pszName(name), m_pszVersion(version) {
    SetDefaults();
}

CJLogConfig::~CJLogConfig() { SetDefaults(); }

void CJLogConfig::SetDefaults() {
    // By default errors and warnings go to the event log, the file log is off and the limit is
    // 0x100000 = 1,048,576 bytes. ReadConfig repeats these values as its fallbacks, so change both
    // places together.
    m_nEventLogLevel = EJLogLevel_Warning;
    m_nFileLogLevel = EJLogLevel_None;
    m_strFile.clear();
    m_dwFileMaxSize = 0x100000;
}

void CJLogConfig::ReadConfig() {
    JLOG_TRY {
        try {
            std::wstring key = CJFileUtilities::ConcatPathname(kLoggingKey, m_pszName);
            m_nEventLogLevel = static_cast<LONG>(CJRegistry::GetDWORDValue(key, L"EventLogLevel", 2));
            m_nFileLogLevel = static_cast<LONG>(CJRegistry::GetDWORDValue(key, L"FileLogLevel", 0));
            // Expanded into a buffer sized from the answer: a long path is never cut short.
            m_strFile = CJStringHelper::ExpandEnvironmentVariables(CJRegistry::GetStringValue(key, L"File", L""));
            m_dwFileMaxSize = CJRegistry::GetDWORDValue(key, L"FileMaxSize", 0x100000);
        } catch (const CJException&) {
            // A missing key or value does not lead here, since the calls above answer it with
            // their fallbacks. When something does raise, all four settings go back together and
            // none read before the failure stays in force.
            SetDefaults();
        }
    }
    JLOG_CATCH(L"CJLogConfig::ReadConfig")
}

// ---- Sinks ------------------------------------------------------------------------------

void CJLogBase::SetConfig(const CJLogConfig& config) {
    // Name and version are copied as pointers, the file name as a string of its own.
    JLOG_TRY { m_config = config; }
    JLOG_CATCH(L"CJLogBase::SetConfig")
}

std::wstring CJFileLog::RotatedName(std::wstring_view file) {
    // No separators are added, so the folder part has to bring its trailing backslash and the
    // extension its dot for C:\logs\app.log to become C:\logs\app_old.log. The extension is taken
    // from the bare file name, which keeps a dot in a folder name out of it.
    return CJFileUtilities::GetPathFromFilename(file) + CJFileUtilities::GetFilenameWithoutExtension(file) + L"_old" +
           CJFileUtilities::GetFileExtension(CJFileUtilities::GetFilenameFromPath(file));
}

void CJFileLog::Init() {
    // Needs the file name from SetConfig. Without this call the first Lock would create an unnamed
    // mutex, and writers in other processes would not wait for this one.
    JLOG_TRY { m_mutex.Init(m_config.m_strFile.c_str(), true); }
    JLOG_CATCH(L"CJFileLog::Init")
}

void CJFileLog::Log(EJLogLevel level, std::wstring_view text, bool force) {
    // The entry is built before the lock is taken, so formatting holds up no other writer. Size
    // check, move and write share one hold of the mutex; otherwise two writers could both find the
    // file too large and both move it. The check precedes the write, so one entry may carry the
    // file past the limit: with the default, a file of exactly 1,048,576 bytes stays, and a larger
    // one is moved before the next entry.
    JLOG_TRY {
        if (!force && (m_config.m_nFileLogLevel < level || m_config.m_strFile.empty())) return;
        std::wstring entry = platform::FormatW(L"%s [%-10s] TID:%d : %s\n",
                                               CJTime::FormatDate(CJTime::GetLocalTimeAsOleDate(), 0),
                                               JLogLevelName(level), GetCurrentThreadId(), text);
        entry = CJStringHelper::ConvertNewlinesTo(entry, L"\r\n");
        CJLockHolder hold(m_mutex);
        const std::wstring& file = m_config.m_strFile;
        // Unsigned: a limit of 0xFFFFFFFF means "never", not "always".
        if (CJFileUtilities::GetFileSize(file) > static_cast<ULONGLONG>(m_config.m_dwFileMaxSize))
            CJFileUtilities::MoveFileW(file, RotatedName(file), false);
        CJFileUtilities::WriteTextFile(file, entry, true, EJTextEncoding_UTF16LE);
    }
    JLOG_CATCH(L"CJFileLog::Log")
}

CJEventLog::~CJEventLog() {
    JLOG_TRY {
        if (m_hEventSource) DeregisterEventSource(m_hEventSource);
        m_hEventSource = nullptr;
    }
    JLOG_CATCH(L"CJEventLog::~CJEventLog")
}

void CJEventLog::Init() {
    // A second call gives the old handle back first. InitEventResources swallows its own failures,
    // so the source is requested even when the registry entries could not be written; the event
    // viewer may then lack the message file.
    JLOG_TRY {
        if (m_hEventSource) DeregisterEventSource(m_hEventSource);
        m_hEventSource = nullptr;
        InitEventResources();
        m_hEventSource = RegisterEventSourceW(nullptr, m_config.m_pszName);
    }
    JLOG_CATCH(L"CJEventLog::Init")
}

void CJEventLog::InitEventResources() {
    JLOG_TRY {
        try {
            std::wstring key = CJFileUtilities::ConcatPathname(kEventSourceKey, m_config.m_pszName);
            // The per-user platform folder, not the shared temporary folder: a file that
            // another account planted there is never registered as our message file.
            std::wstring folder = platform::FromUtf8(platform::PlatformDirectory());
            std::wstring path = CJFileUtilities::ConcatPathname(folder, kMessageFileName);
            // The registry comes before the file: if it refuses the write, control goes to the
            // handler and no message file is created.
            CJRegistry::SetValue(key, L"EventMessageFile", path.c_str());
            // 7 = 1 + 2 + 4: error, warning and information, the three types that Log reports.
            CJRegistry::SetValue(key, L"TypesSupported", DWORD(7));
            // An existing file is kept, so a change to MessageFileImage does not reach a folder
            // that already holds one.
            if (!CJFileUtilities::FileExists(path)) {
                std::string image = MessageFileImage();
                CJFile file;
                file.Open(path, true);
                file.WriteBytes(image.data(), static_cast<LONGLONG>(image.size()));
            }
        } catch (...) {
            OutputDebugStringW(L"CJEventLog: Failed to create event source file and registry resources");
        }
    }
    JLOG_CATCH(L"CJEventLog::InitEventResources")
}

void CJEventLog::Log(EJLogLevel level, std::wstring_view text, bool force) {
    // Event id 1 selects the one message of MessageFileImage, whose %1 is replaced by the single
    // string built here. The event log has no finer type than information, so Debug and StackTrace
    // messages are reported as that.
    JLOG_TRY {
        // Without a source there is nothing to report to, forced or not.
        if (!m_hEventSource) return;
        if (!force && m_config.m_nEventLogLevel < level) return;
        std::wstring message = platform::FormatW(L"%s %s (JLib %s)\n\n%s", m_config.m_pszName, m_config.m_pszVersion,
                                                 kLibraryVersion, text);
        WORD type = level == EJLogLevel_Error     ? EVENTLOG_ERROR_TYPE
                    : level == EJLogLevel_Warning ? EVENTLOG_WARNING_TYPE
                                                  : EVENTLOG_INFORMATION_TYPE;
        LPCWSTR strings[] = {message.c_str()};
        if (!ReportEventW(m_hEventSource, type, 0, 1, nullptr, 1, 0, strings, nullptr)) {
            // Sent to the debugger only, because a log message about it would come straight back
            // to this method.
            std::wstring failure = L"ReportEvent failed, error: " + CJStringHelper::IntToString(static_cast<LONG>(GetLastError()));
            OutputDebugStringW(failure.c_str());
        }
    }
    JLOG_CATCH(L"CJEventLog::Log")
}

std::string CJEventLog::MessageFileImage() {
    // Fields not set below stay 0, among them the entry point, so the module has no code to run.
    // 1536 = 0x600: 0x200 bytes of headers, then 0x400 for the resource section.
    std::string image(1536, '\0');
    // Little-endian as the format requires, whatever the host's byte order: 0x014C is stored as 4C
    // 01.
    auto put16 = [&](std::size_t at, unsigned v) {
        image[at] = static_cast<char>(v & 0xFF);
        image[at + 1] = static_cast<char>((v >> 8) & 0xFF);
    };
    auto put32 = [&](std::size_t at, unsigned long v) {
        put16(at, static_cast<unsigned>(v & 0xFFFF));
        put16(at + 2, static_cast<unsigned>((v >> 16) & 0xFFFF));
    };
    // A 4-byte signature and a 20-byte file header put the optional header at 0x98; its 224 bytes
    // put the section header at 0x178. That one takes 40 bytes and ends at 0x1A0, within the 0x200
    // bytes before the section.
    const std::size_t pe = 0x80, optional = pe + 24, section = optional + 224, rsrc = 0x200;
    // In memory the section starts at 0x1000, not at its file offset 0x200. Its size is the
    // message table's offset 0x58 plus the table's 32 bytes, so a longer text can change this and
    // the data entry's size.
    const unsigned long rsrcRva = 0x1000, rsrcSize = 0x78;

    image[0] = 'M';
    image[1] = 'Z';
    // The loader finds the PE signature through this field.
    put32(0x3C, pe);
    std::memcpy(&image[pe], "PE\0\0", 4);
    put16(pe + 4, 0x014C);    // i386
    put16(pe + 6, 1);         // one section
    put16(pe + 20, 224);      // optional header size
    put16(pe + 22, 0x2102);   // executable image, 32-bit, DLL
    put16(optional, 0x10B);   // PE32
    image[optional + 2] = 6;  // linker version
    put32(optional + 8, 0x200);        // initialised data
    put32(optional + 20, 0x1000);      // base of code
    put32(optional + 24, 0x1000);      // base of data
    put32(optional + 28, 0x10000000);  // image base
    put32(optional + 32, 0x1000);      // section alignment
    put32(optional + 36, 0x200);       // file alignment
    put16(optional + 40, 4);           // OS version 4.0
    put16(optional + 48, 4);           // subsystem version 4.0
    // One 0x1000 page for the headers and one for the section, whose 0x78 bytes are rounded up to
    // the alignment.
    put32(optional + 56, 0x2000);      // size of image
    put32(optional + 60, 0x200);       // size of headers
    put16(optional + 68, 2);           // GUI subsystem
    put32(optional + 72, 0x100000);
    put32(optional + 76, 0x1000);
    put32(optional + 80, 0x100000);
    put32(optional + 84, 0x1000);
    put32(optional + 92, 16);                 // data directories
    // Directory 2 of 16, at 8 bytes each: they start at 96 and end at 96 + 128 = 224, the optional
    // header size given above.
    put32(optional + 96 + 2 * 8, rsrcRva);    // resource directory
    put32(optional + 96 + 2 * 8 + 4, rsrcSize);
    std::memcpy(&image[section], ".rsrc", 5);
    put32(section + 8, rsrcSize);
    put32(section + 12, rsrcRva);
    // Size in the file: 0x200 + 0x400 = 0x600, the end of the image.
    put32(section + 16, 0x400);
    put32(section + 20, rsrc);
    put32(section + 36, 0x40000040);  // initialised data, readable

    // Resource tree: type 11 (message table) / id 1 / language 0x0409.
    put16(rsrc + 14, 1);
    put32(rsrc + 16, 11);
    // A directory takes 16 bytes plus 8 for its one entry, 0x18 in all, hence the steps 0x18, 0x30
    // and 0x48. Offsets count from the start of the section, and the top bit marks a further
    // directory instead of a data entry.
    put32(rsrc + 20, 0x80000000u | 0x18);
    put16(rsrc + 0x18 + 14, 1);
    put32(rsrc + 0x18 + 16, 1);
    put32(rsrc + 0x18 + 20, 0x80000000u | 0x30);
    put16(rsrc + 0x30 + 14, 1);
    put32(rsrc + 0x30 + 16, 0x0409);
    put32(rsrc + 0x30 + 20, 0x48);
    // Unlike the offsets in the tree, this address counts from the image base: 0x1000 + 0x58 =
    // 0x1058.
    put32(rsrc + 0x48, rsrcRva + 0x58);  // data entry: RVA and size of the message table
    put32(rsrc + 0x48 + 4, 32);
    // Message table: one block for ids 1 to 1, one Unicode entry "%1\r\n".
    const std::size_t table = rsrc + 0x58;
    put32(table, 1);
    put32(table + 4, 1);
    put32(table + 8, 1);
    // Entries begin 16 bytes into the table, after the 4-byte block count and one 12-byte block.
    put32(table + 12, 16);
    // 4 header bytes, 8 for the four characters and 4 left zero make 16; with the 16 bytes before
    // them they give the data entry's 32.
    put16(table + 16, 16);  // entry length: header and padded text
    put16(table + 18, 1);   // Unicode
    const char16_t text[] = u"%1\r\n";
    for (std::size_t i = 0; i + 1 < std::size(text); ++i) put16(table + 20 + 2 * i, text[i]);
    return image;
}

// ---- The logger -------------------------------------------------------------------------

namespace {

class CJLogger {
public:
    CJLogger() : m_config(L"Quarrin software", L"") {}

    // Here force lifts the level check of the event log only. With the default levels 2 and 0, a
    // forced Info message goes to the event log and not to the file.
    void LogInternal(EJLogLevel level, std::wstring_view text, bool force) {
        JLOG_TRY {
            if (t_initialising) return;  // a message from inside Init itself has nowhere to go yet
            Init();
            if (m_config.m_nEventLogLevel >= level || force) m_eventLog.Log(level, text, force);
            if (m_config.m_nFileLogLevel >= level && !m_config.m_strFile.empty()) m_fileLog.Log(level, text, false);
        }
        JLOG_CATCH(L"CJLogging::LogInternal")
    }

    // This query may be the first use and then runs the setup. During setup the same thread gets
    // false, so LogFormat drops its debug messages before formatting them.
    bool IsDebuggingLevelInternal() {
        JLOG_TRY {
            if (t_initialising) return false;
            Init();
            return m_eventLog.IsDebuggingLevel() || m_fileLog.IsDebuggingLevel();
        }
        JLOG_CATCH(L"CJLogging::IsDebuggingLevelInternal")
        return false;
    }

private:
    // The configuration is read and the sinks prepared exactly once per process, also
    // when several threads log their first message at once.
    void Init() {
        // Failures are caught inside the lambda, so call_once counts the setup as done and no
        // later message repeats it; the flag is reset on that path too.
        std::call_once(m_once, [this] {
            t_initialising = true;
            JLOG_TRY {
                m_config.m_pszName = g_pszJApplicationName;
                m_config.m_pszVersion = g_pszJApplicationVersion;
                m_config.ReadConfig();
                m_eventLog.SetConfig(m_config);
                m_fileLog.SetConfig(m_config);
                m_eventLog.Init();
                m_fileLog.Init();
            }
            JLOG_CATCH(L"CJLogging::Init")
            t_initialising = false;
        });
    }

    // Per thread, so that only the thread inside Init drops its messages, which would otherwise
    // enter call_once again and deadlock. Other threads see false and wait there until the setup
    // is done.
    static thread_local bool t_initialising;
    std::once_flag m_once;
    CJLogConfig m_config;
    CJEventLog m_eventLog;
    CJFileLog m_fileLog;
};

thread_local bool CJLogger::t_initialising = false;

CJLogger& Logger() {
    // Built on the first call, with other threads waiting meanwhile, so code that runs during
    // static initialisation can already log.
    static CJLogger logger;
    return logger;
}

}  // namespace

void CJLogging::Log(EJLogLevel level, std::wstring_view text, bool force) noexcept {
    Logger().LogInternal(level, text, force);
}

bool CJLogging::IsDebuggingLevel() noexcept { return Logger().IsDebuggingLevelInternal(); }

void CJLogging::ReportInternalFailure(const wchar_t* function) noexcept { ReportLoggingFailure(function, nullptr); }
