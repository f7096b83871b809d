// The logger reads its configuration once per process, so every case runs in a child
// process of its own (a death test that must exit with 0), with a fresh platform folder.
#include "common/JLogging.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "PlatformFolder.h"
#include "common/JException.h"
#include "common/JFileUtilities.h"
#include "common/JLogConfig.h"
#include "common/JLogSinks.h"
#include "common/JRegistry.h"
#include "platform/EventLog.h"
#include "platform/Host.h"

namespace {

// The last part must equal the application name assigned in SetUp, or the logger would not find
// these values.
const wchar_t kConfigKey[] = L"HKEY_CURRENT_USER\\Software\\Quarrin\\Logging\\Quarrin Corvane";

// Fails the child with a message when a check does not hold.
#define CHILD_CHECK(condition)                                                \
    do {                                                                      \
        if (!(condition)) {                                                   \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #condition, __LINE__); \
            std::exit(1);                                                     \
        }                                                                     \
    } while (0)

// Turns the outcome into an exit code, because a failed test assertion inside the child would not
// reach the parent. A failed CHILD_CHECK leaves early with 1, so 0 means the body got through.
template <class Body>
void RunInChild(Body& body) {
    body();
    std::exit(0);
}

class CJLoggingTest : public testsupport::PlatformTest {
protected:
    void SetUp() override {
        // In this style the child starts the test program afresh and runs the test again up to its
        // EXPECT_EXIT. Setup placed before that statement therefore runs in parent and child
        // alike.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The name also appears as event source and, with the version, in the heading of each
        // event text, so the checks below depend on these exact strings.
        g_pszJApplicationName = L"Quarrin Corvane";
        g_pszJApplicationVersion = L"2.5.195";
    }
    std::string LogPath() { return ScratchDir() + "/logs/sync.log"; }
    std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // ANSI is only the fallback: the logger's files start with a UTF-16 mark, and that decides the
    // decoding. A missing file gives empty text, so a check that something is absent proves little
    // unless another finds text.
    std::wstring FileText(const std::string& path) {
        std::string bytes = ReadFile(path);
        CJBufMalloc buffer;
        buffer.Copy(bytes.data(), static_cast<LONG>(bytes.size()));
        return CJFileUtilities::FileContentToString(buffer, EJTextEncoding_Ansi);
    }
    // Has to run before the first log call in the child, because later changes are not picked up.
    // Level 2 lets warnings through, and level 4 adds debug entries but not stack traces.
    void ConfigureFile(DWORD level, DWORD maxSize) {
        CJRegistry::SetValue(kConfigKey, L"FileLogLevel", level);
        CJRegistry::SetValue(kConfigKey, L"File", platform::FromUtf8(LogPath()).c_str());
        CJRegistry::SetValue(kConfigKey, L"FileMaxSize", maxSize);
    }
};

TEST_F(CJLoggingTest, DefaultsSendWarningsToTheEventLogOnlyAndSkipTraces) {
    auto child1 = [&] {
            CHILD_CHECK(!CJLogging::IsDebuggingLevel());
            // The doubled percent sign is format syntax and must come out as one in the stored
            // text.
            CJLogging::LogFormat(CJLogLevel(EJLogLevel_Error), L"disk %s at %d%%", L"full", 100);
            CJLogging::LogFormat(CJLogLevel(EJLogLevel_Warning), L"careful");
            CJLogging::LogFormat(CJLogLevel(EJLogLevel_Info), L"not at level 2");
            // The second argument forces the entry past the level check that stopped the same kind
            // of entry just above.
            CJLogging::LogFormat(CJLogLevel(EJLogLevel_Info, true), L"forced");
            auto records = platform::ReadEventLog();
            // Four calls give three records: the unforced info entry is dropped, so the forced one
            // is at index 2.
            CHILD_CHECK(records.size() == 3);
            CHILD_CHECK(records[0].type == EVENTLOG_ERROR_TYPE && records[0].eventId == 1);
            CHILD_CHECK(records[0].source == L"Quarrin Corvane");
            CHILD_CHECK(records[0].strings.size() == 1);
            CHILD_CHECK(records[0].strings[0] == L"Quarrin Corvane 2.5.195 (JLib 0.8.481)\n\ndisk full at 100%");
            CHILD_CHECK(records[1].type == EVENTLOG_WARNING_TYPE);
            CHILD_CHECK(records[2].type == EVENTLOG_INFORMATION_TYPE);
            // Logging also registers the event source. The value 7 is the sum of the error,
            // warning and information type bits, 1 + 2 + 4.
            CHILD_CHECK(CJRegistry::GetDWORDValue(L"HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\EventLog"
                                                  L"\\Application\\Quarrin Corvane",
                                                  L"TypesSupported", 0) == 7);
            std::exit(0);
        };
    EXPECT_EXIT(RunInChild(child1), ::testing::ExitedWithCode(0), "");
}

TEST_F(CJLoggingTest, FileEntriesAreUtf16WithCrLfAndPaddedLevelNames) {
    // The limit of 0x100000 bytes is far above what three short entries need, so no rotation
    // disturbs the comparison.
    ConfigureFile(4, 0x100000);
    auto child2 = [&] {
            CHILD_CHECK(CJLogging::IsDebuggingLevel());
            CJLogging::LogFormat(CJLogLevel(EJLogLevel_Warning), L"two\nlines");
            CJLogging::LogFormat(CJLogLevel(EJLogLevel_Debug), L"trace %d", 7);
            CJLogging::LogFormat(CJLogLevel(EJLogLevel_StackTrace), L"too detailed");
            std::string bytes = ReadFile(LogPath());
            CHILD_CHECK(bytes.size() > 2 && bytes.substr(0, 2) == "\xFF\xFE");
            std::wstring text = FileText(LogPath());
            // The entries are logged by this same thread, so its id is the one expected in the
            // file.
            std::wstring tid = std::to_wstring(GetCurrentThreadId());
            // Level names are padded to ten characters, "WARNING" with three spaces and "DEBUG"
            // with five. A line break within the message becomes CR LF, and the continued line
            // gets no prefix of its own.
            std::wstring first = L" [WARNING   ] TID:" + tid + L" : two\r\nlines\r\n";
            std::wstring second = L" [DEBUG     ] TID:" + tid + L" : trace 7\r\n";
            std::size_t a = text.find(first), b = text.find(second);
            CHILD_CHECK(a != std::wstring::npos && b != std::wstring::npos && a < b);
            // The debug entry must be the very last text in the file, so nothing at all was
            // written for the stack trace.
            CHILD_CHECK(text.size() == b + second.size());
            CHILD_CHECK(text.find(L"too detailed") == std::wstring::npos);
            std::exit(0);
        };
    EXPECT_EXIT(RunInChild(child2), ::testing::ExitedWithCode(0), "");
}

TEST_F(CJLoggingTest, LimitOfAllOnesNeverRotatesAndZeroRotatesEveryEntry) {
    // One entry is measured first, then the limit is put at exactly its size.
    auto child3 = [&] {
            ConfigureFile(2, 0xFFFFFFFF);
            CJLogging::LogFormat(CJLogLevel(EJLogLevel_Warning), L"m");
            // Shows that the first entry reached the file; without it the missing old file below
            // would prove nothing.
            std::size_t oneEntry = ReadFile(LogPath()).size();
            CHILD_CHECK(oneEntry > 0);
            // 0xFFFFFFFF is "never rotate", not a negative limit.
            CJLogging::LogFormat(CJLogLevel(EJLogLevel_Warning), L"m");
            CHILD_CHECK(!CJFileUtilities::FileExists(platform::FromUtf8(ScratchDir() + "/logs/sync_old.log")));
            std::exit(0);
        };
    EXPECT_EXIT(RunInChild(child3), ::testing::ExitedWithCode(0), "");
    auto child4 = [&] {
            // With limit 0 a file holding anything is already too large. The second entry moves
            // the first to sync_old.log, and the third moves the second over it, so the first is
            // gone and only one old file is kept.
            ConfigureFile(2, 0);
            for (const wchar_t* m : {L"first", L"second", L"third"})
                CJLogging::LogFormat(CJLogLevel(EJLogLevel_Warning), L"%s", m);
            std::wstring current = FileText(LogPath());
            std::wstring old = FileText(ScratchDir() + "/logs/sync_old.log");
            CHILD_CHECK(current.find(L"third") != std::wstring::npos && current.find(L"second") == std::wstring::npos);
            CHILD_CHECK(old.find(L"second") != std::wstring::npos && old.find(L"first") == std::wstring::npos);
            std::exit(0);
        };
    EXPECT_EXIT(RunInChild(child4), ::testing::ExitedWithCode(0), "");
}

TEST_F(CJLoggingTest, ExactLimitKeepsTheFileAndOneMoreByteMovesIt) {
    auto child5 = [&] {
            // Drives the sink directly and not through CJLogging, because here the limit has to
            // change between two entries.
            CJFileLog sink;
            CJLogConfig config(L"Quarrin Corvane", L"2.5.195");
            config.m_nFileLogLevel = 2;
            config.m_strFile = platform::FromUtf8(LogPath());
            std::wstring file = config.m_strFile;
            // "seed" takes 2 bytes for the mark and 8 for the text, so the limit below becomes 10.
            CJFileUtilities::WriteTextFile(file, L"seed", true, EJTextEncoding_UTF16LE);
            ULONGLONG size = CJFileUtilities::GetFileSize(file);
            config.m_dwFileMaxSize = static_cast<DWORD>(size);
            sink.SetConfig(config);
            sink.Init();
            // The size is compared before writing: 10 is not over 10, so the entry is appended
            // even though the file then exceeds the limit.
            sink.Log(EJLogLevel_Warning, L"at the limit", false);
            CHILD_CHECK(!CJFileUtilities::FileExists(CJFileLog::RotatedName(file)));
            // The limit is now one byte less than the current size, which is enough to move the
            // file before the next entry.
            config.m_dwFileMaxSize = static_cast<DWORD>(CJFileUtilities::GetFileSize(file) - 1);
            sink.SetConfig(config);
            sink.Log(EJLogLevel_Warning, L"one over", false);
            CHILD_CHECK(CJFileUtilities::FileExists(CJFileLog::RotatedName(file)));
            // The entry that caused the move belongs in the new file, not in the one moved away.
            CHILD_CHECK(FileText(LogPath()).find(L"one over") != std::wstring::npos);
            std::exit(0);
        };
    EXPECT_EXIT(RunInChild(child5), ::testing::ExitedWithCode(0), "");
}

TEST_F(CJLoggingTest, ConfigurationIsReadOnceAndExpandsTheEnvironment) {
    auto child6 = [&] {
            ::setenv("CORVANE_LOG_TEST_DIR", (ScratchDir() + "/env").c_str(), 1);
            // The cast selects the numeric overload; a bare 0, as used further down, could also
            // convert to a null string pointer.
            CJRegistry::SetValue(kConfigKey, L"FileLogLevel", DWORD(2));
            // The variable is stored unexpanded, so the log only ends up in the env folder if the
            // name is expanded when the configuration is read.
            CJRegistry::SetValue(kConfigKey, L"File", L"%CORVANE_LOG_TEST_DIR%/x.log");
            CJLogging::LogFormat(CJLogLevel(EJLogLevel_Warning), L"one");
            // Level 0 would stop the second entry if the registry were read again. That "two"
            // still arrives shows the first reading is kept.
            CJRegistry::SetValue(kConfigKey, L"FileLogLevel", DWORD(0));
            CJLogging::LogFormat(CJLogLevel(EJLogLevel_Warning), L"two");
            std::wstring text = FileText(ScratchDir() + "/env/x.log");
            CHILD_CHECK(text.find(L"one") != std::wstring::npos && text.find(L"two") != std::wstring::npos);
            std::exit(0);
        };
    EXPECT_EXIT(RunInChild(child6), ::testing::ExitedWithCode(0), "");
}

TEST_F(CJLoggingTest, ManyThreadsLoggingToOneFileLoseAndInterleaveNothing) {
    // Rotation is switched off so that all 400 entries stay in the one file that is counted.
    ConfigureFile(2, 0xFFFFFFFF);
    auto child7 = [&] {
            const int kThreads = 8, kEach = 50;
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([t] {
                    for (int i = 0; i < kEach; ++i)
                        CJLogging::LogFormat(CJLogLevel(EJLogLevel_Warning), L"thread %d entry %d end", t, i);
                });
            for (auto& th : threads) th.join();
            std::wstring text = FileText(LogPath());
            int lines = 0;
            // Stepping one past each match keeps the search from finding the same one again.
            for (std::size_t pos = 0; (pos = text.find(L" end\r\n", pos)) != std::wstring::npos; ++pos) ++lines;
            CHILD_CHECK(lines == kThreads * kEach);
            // The count alone could hide a duplicate that makes up for a loss, so each entry is
            // also looked up. The closing " end" stops entry 1 from matching entry 10, and text
            // broken up by another thread would not match.
            for (int t = 0; t < kThreads; ++t)
                for (int i = 0; i < kEach; ++i)
                    CHILD_CHECK(text.find(L"thread " + std::to_wstring(t) + L" entry " + std::to_wstring(i) + L" end\r\n") !=
                                std::wstring::npos);
            std::exit(0);
        };
    EXPECT_EXIT(RunInChild(child7), ::testing::ExitedWithCode(0), "");
}

TEST_F(CJLoggingTest, CatchAndLogWritesTheTwoLinesWithEachPercentOnce) {
    ConfigureFile(2, 0xFFFFFFFF);
    auto child8 = [&] {
            // The message contains a bare percent sign, which must survive logging without being
            // read as a format or left doubled.
            JTRY { JTHROW(L"quota at 100%", 1006, L"CJTest::Fail"); }
            JCATCH_LOG(L"CJTest::Fail")
            std::wstring text = FileText(LogPath());
            // The source file is shown with ".\" in place of its folder, and the search stops
            // before the line number so that edits here do not break it.
            CHILD_CHECK(text.find(L"Exception caught in CJTest::Fail (.\\JLoggingTest.cpp : ") != std::wstring::npos);
            CHILD_CHECK(text.find(L"quota at 100%\r\n") != std::wstring::npos);
            CHILD_CHECK(text.find(L"100%%") == std::wstring::npos);
            std::exit(0);
        };
    EXPECT_EXIT(RunInChild(child8), ::testing::ExitedWithCode(0), "");
}

// Needs no child process, because the image is built in memory without the logger's configuration.
TEST(CJEventLogImage, MessageFileIsA1536ByteModuleWithOneMessage) {
    std::string image = CJEventLog::MessageFileImage();
    ASSERT_EQ(image.size(), 1536u);
    EXPECT_EQ(image.substr(0, 2), "MZ");
    // The PE signature is expected at offset 0x80; the explicit length keeps its two zero bytes in
    // the comparison.
    EXPECT_EQ(image.substr(0x80, 4), std::string("PE\0\0", 4));
    // The message text "%1\r\n" in UTF-16 inside the resource section.
    EXPECT_NE(image.find(std::string("%\0001\0\r\0\n\0", 8)), std::string::npos);
}

}  // namespace
