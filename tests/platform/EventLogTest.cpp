/*
 * Sends records through RegisterEventSourceW, ReportEventW and DeregisterEventSource, then reads
 * them back with platform::ReadEventLog and compares them field by field. The log is a text file
 * with one line per record, so some tests also look at its raw bytes to check that line breaks
 * inside a string are escaped. The rest cover concurrent reporters, refused handles and arguments
 * that must leave no record behind, and a last line that is still incomplete.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PlatformFolder.h"
#include "platform/EventLog.h"
#include "platform/Registry.h"

namespace {

// Returns the bytes as stored, without undoing the escapes, so a test can count real line breaks.
std::string LogText() {
    std::ifstream file(platform::EventLogPath(), std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The tests compare record totals for the whole log, so each one needs a log that starts empty.
class EventLogTest : public testsupport::PlatformTest {};

TEST_F(EventLogTest, ReportWritesOneRecordWithEveryField) {
    HANDLE source = RegisterEventSourceW(nullptr, L"Quarrin Corvane");
    ASSERT_NE(source, nullptr);
    LPCWSTR strings[] = {L"Quarrin Corvane 2.5.195 (JLib 0.8.481)", L"second"};
    // The leading zero byte shows that raw data is taken by its size and not cut off at a zero.
    BYTE raw[] = {0x00, 0xAB, 0x7F};
    // One millisecond of slack allows for a stored time cut to whole milliseconds. A report made
    // at 5.0007 s would be stored as 5.000 s, which is earlier than a clock reading taken just
    // before it.
    auto before = std::chrono::system_clock::now() - std::chrono::milliseconds(1);
    ASSERT_TRUE(
        ReportEventW(source, EVENTLOG_WARNING_TYPE, 3, 1, nullptr, 2, sizeof raw, strings, raw));
    auto after = std::chrono::system_clock::now();
    EXPECT_TRUE(DeregisterEventSource(source));

    auto records = platform::ReadEventLog();
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records[0];
    EXPECT_EQ(r.source, L"Quarrin Corvane");
    EXPECT_EQ(r.type, EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(r.category, 3);
    EXPECT_EQ(r.eventId, 1u);
    EXPECT_EQ(r.processId, DWORD(::getpid()));
    EXPECT_EQ(r.strings, (std::vector<std::wstring>{strings[0], strings[1]}));
    EXPECT_EQ(r.rawData, std::vector<BYTE>(raw, raw + sizeof raw));
    EXPECT_GE(r.time, before);
    EXPECT_LE(r.time, after);
}

TEST_F(EventLogTest, EveryTypeAndTheEmptyCasesArePreserved) {
    // An empty server name means the local machine, just as null does.
    HANDLE source = RegisterEventSourceW(L"", L"types");
    ASSERT_NE(source, nullptr);
    const WORD types[] = {EVENTLOG_SUCCESS,       EVENTLOG_ERROR_TYPE,
                          EVENTLOG_WARNING_TYPE,  EVENTLOG_INFORMATION_TYPE,
                          EVENTLOG_AUDIT_SUCCESS, EVENTLOG_AUDIT_FAILURE};
    // The largest 32-bit event id checks that it is neither cut short nor turned negative on its
    // way through the text file.
    for (WORD type : types)
        ASSERT_TRUE(ReportEventW(source, type, 0, 0xFFFFFFFFu, nullptr, 0, 0, nullptr, nullptr));
    // One empty string must stay distinct from no strings at all, so the reader has to return a
    // list of one here and an empty list for the records above.
    LPCWSTR empty[] = {L""};
    ASSERT_TRUE(
        ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 2, nullptr, 1, 0, empty, nullptr));
    DeregisterEventSource(source);

    auto records = platform::ReadEventLog();
    ASSERT_EQ(records.size(), std::size(types) + 1);
    for (std::size_t i = 0; i < std::size(types); ++i) {
        EXPECT_EQ(records[i].type, types[i]);
        EXPECT_EQ(records[i].eventId, 0xFFFFFFFFu);
        EXPECT_TRUE(records[i].strings.empty());
        EXPECT_TRUE(records[i].rawData.empty());
    }
    EXPECT_EQ(records.back().strings, std::vector<std::wstring>{L""});
}

TEST_F(EventLogTest, StringsAreEscapedSoThatARecordIsOneLine) {
    // Covers line breaks, tabs, control characters and text beyond ASCII. The third entry holds a
    // real backslash followed by 'n', which must not come back as a line break, so the backslash
    // itself has to be escaped too.
    const std::wstring texts[] = {
        L"line one\nline two\r\n",         L"tab\there",
        L"back\\slash \\n not a newline",  std::wstring(L"control \x01\x1f\x7f end"),
        L"unicode \u00e9\u20ac\U0001F600",
    };
    // The source name is escaped like the strings, or its tab and line break would split the
    // record.
    HANDLE source = RegisterEventSourceW(nullptr, L"source\twith\nbreaks");
    ASSERT_NE(source, nullptr);
    for (const auto& text : texts) {
        // The second string shows that the boundary between strings survives whatever the first
        // one contains.
        LPCWSTR strings[] = {text.c_str(), L"x"};
        ASSERT_TRUE(
            ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 2, 0, strings, nullptr));
    }
    DeregisterEventSource(source);

    std::string log = LogText();
    // Five texts must give exactly five line breaks, one ending each record. A raw one inside a
    // string would raise the count.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), std::ptrdiff_t(std::size(texts)));
    EXPECT_EQ(log.find('\r'), std::string::npos);
    EXPECT_EQ(log.find('\x01'), std::string::npos);
    EXPECT_NE(log.find("line one\\nline two\\r\\n"), std::string::npos);
    auto records = platform::ReadEventLog();
    ASSERT_EQ(records.size(), std::size(texts));
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].source, L"source\twith\nbreaks");
        EXPECT_EQ(records[i].strings, (std::vector<std::wstring>{texts[i], L"x"}));
    }
}

TEST_F(EventLogTest, ConcurrentReportersNeverInterleaveRecords) {
    constexpr int kThreads = 8, kEach = 200;
    const std::wstring payload(5000, L'p');  // longer than PIPE_BUF
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // The category carries the thread number and the event id the round, so each record can be
        // traced to its writer and position. Every thread writes to its own failure counter, which
        // needs no lock.
        threads.emplace_back([&, t] {
            std::wstring name = L"reporter" + std::to_wstring(t);
            HANDLE source = RegisterEventSourceW(nullptr, name.c_str());
            for (int i = 0; i < kEach; ++i) {
                // The line break makes each long record depend on escaping as well as on being
                // written in one piece.
                std::wstring text = std::to_wstring(i) + L"\n" + payload;
                LPCWSTR strings[] = {text.c_str()};
                if (!ReportEventW(source, EVENTLOG_INFORMATION_TYPE, WORD(t), DWORD(i), nullptr, 1,
                                  0, strings, nullptr))
                    ++failures[t];
            }
            DeregisterEventSource(source);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));

    std::string log = LogText();
    // 8 threads with 200 reports each must give 1600 lines, with none lost, split or merged.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), kThreads * kEach);
    auto records = platform::ReadEventLog();
    ASSERT_EQ(records.size(), std::size_t(kThreads * kEach));
    std::vector<int> next(kThreads, 0);  // each reporter's records stay in its order
    for (const auto& r : records) {
        // Stops the test here if the category is out of range, because it is used as an index into
        // next.
        ASSERT_LT(r.category, kThreads);
        EXPECT_EQ(r.source, L"reporter" + std::to_wstring(r.category));
        // Threads may mix in any order, but the ids of one thread must run 0, 1, 2 and so on. The
        // counter moves on with each record seen, so a lost, repeated or swapped record shows up
        // as a mismatch.
        EXPECT_EQ(r.eventId, DWORD(next[r.category]++));
        ASSERT_EQ(r.strings.size(), 1u);
        EXPECT_EQ(r.strings[0], std::to_wstring(r.eventId) + L"\n" + payload);
    }
}

TEST_F(EventLogTest, HandlesThatAreNoEventSourceFail) {
    HANDLE source = RegisterEventSourceW(nullptr, L"once");
    ASSERT_NE(source, nullptr);
    ASSERT_TRUE(DeregisterEventSource(source));
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\NotASource", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // A handle already deregistered, a live handle of another kind and null must all be refused.
    // The registry key matters most: deregistering it must check the kind of handle before closing
    // anything.
    for (HANDLE bad : {source, static_cast<HANDLE>(key), static_cast<HANDLE>(nullptr)}) {
        // Clears the error left by the previous call, so the code checked below must come from
        // this one.
        SetLastError(0);
        EXPECT_FALSE(ReportEventW(bad, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_FALSE(DeregisterEventSource(bad));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    }
    // The registry key survived the attempt to deregister it.
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_TRUE(platform::ReadEventLog().empty());
}

TEST_F(EventLogTest, RegistrationAndReportRejectBadArguments) {
    SetLastError(0);
    // A named remote server is refused, in contrast to the null and empty names accepted
    // elsewhere. A source without a name fails too.
    EXPECT_EQ(RegisterEventSourceW(L"\\\\server", L"x"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(RegisterEventSourceW(nullptr, nullptr), nullptr);

    HANDLE source = RegisterEventSourceW(nullptr, L"args");
    ASSERT_NE(source, nullptr);
    // The second entry is null although the count says 2. The calls below give a count of 1 with
    // no array and a size of 4 with no data, and each must fail before a record is written.
    LPCWSTR withNull[] = {L"a", nullptr};
    EXPECT_FALSE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 2, 0, withNull, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, nullptr, nullptr));
    EXPECT_FALSE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 4, nullptr, nullptr));
    DeregisterEventSource(source);
    EXPECT_TRUE(platform::ReadEventLog().empty());
}

TEST_F(EventLogTest, ReaderSkipsALineStillBeingWritten) {
    HANDLE source = RegisterEventSourceW(nullptr, L"whole");
    ASSERT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
    DeregisterEventSource(source);
    {
        // Appends the start of a record with no closing line break, as a reader would find it in
        // the middle of a write. The enclosing block closes the stream, which flushes the text to
        // the file before the log is read.
        std::ofstream partial(platform::EventLogPath(), std::ios::app | std::ios::binary);
        partial << "2024-01-01T00:00:00.000Z\t1\thalf";
    }
    auto records = platform::ReadEventLog();
    // The unfinished line must neither appear as a record nor keep the complete one before it from
    // being returned.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].source, L"whole");
}

}  // namespace
