/*
 * Checks the platform's date functions against tables of known values: SYSTEMTIME fields to and
 * from the double that counts days from 30 December 1899, that double to and from text, and
 * SYSTEMTIME to and from FILETIME ticks. The helpers at the top build inputs and turn results into
 * strings, so that one comparison covers a whole SYSTEMTIME and a failure prints readable fields.
 * Output variables are often preset to a marker such as 1234, to show whether a refused call wrote
 * to them. The clock tests at the end have no fixed answer, so they place one reading between two
 * others.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "platform/Automation.h"
#include "platform/Error.h"
#include "platform/Host.h"

namespace {

// Nothing is validated here, which lets the refusal tests build month 13 or hour 24. The weekday
// stays 0, so a test that compares it must set it on a copy first.
SYSTEMTIME Time(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
    SYSTEMTIME st{};
    st.wYear = y;
    st.wMonth = mo;
    st.wDay = d;
    st.wHour = h;
    st.wMinute = mi;
    st.wSecond = s;
    st.wMilliseconds = ms;
    return st;
}

// Days plus a time of day counted forward, on either side of day 0.
double Ole(long long days, int h = 0, int mi = 0, int s = 0) {
    // The time of day is a share of 86400 seconds and moves the value away from zero on both
    // sides. Six o'clock on day -1 is -1 - 0.25 = -1.25; adding the fraction instead would give
    // -0.75, which lies in day 0.
    double fraction = (h * 3600 + mi * 60 + s) / 86400.0;
    return days >= 0 ? days + fraction : days - fraction;
}

// Takes the length from SysStringLen, not from the first null character, so a stray embedded null
// would show up in the comparison. The string stays the caller's to free.
std::string Text(BSTR b) {
    return b ? platform::ToUtf8(std::wstring(b, SysStringLen(b))) : "(null)";
}

// Includes milliseconds and weekday, so two equal strings mean that all eight members agree.
std::string Fields(const SYSTEMTIME& st) {
    char buffer[64];
    // Even invalid members fit: eight WORD values of at most five digits, eleven separator
    // characters and the terminator make 52 bytes.
    std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u %02u:%02u:%02u.%03u dow %u", st.wYear,
                  st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds,
                  st.wDayOfWeek);
    return buffer;
}

// Each row is checked in both directions. The negative rows matter most: -1.25 is 06:00 on 29
// December, because the whole part picks the day and the fraction is added forward from its
// midnight. For the same reason -657434.5 is valid although it is below -657434.0, the first day
// of year 100: it is noon of that day.
TEST(OleDate, ConvertsBothWaysAtDayBoundariesAndBeforeTheEpoch) {
    struct Case {
        SYSTEMTIME time;
        WORD dayOfWeek;
        double date;
    } cases[] = {
        {Time(1899, 12, 30), 6, 0.0},
        {Time(1899, 12, 30, 6), 6, 0.25},
        {Time(1899, 12, 30, 23, 59, 59), 6, Ole(0, 23, 59, 59)},
        {Time(1899, 12, 29, 6), 5, -1.25},
        {Time(1899, 12, 29), 5, -1.0},
        {Time(1899, 12, 29, 23, 59, 59), 5, Ole(-1, 23, 59, 59)},
        {Time(1899, 12, 28, 18), 4, -2.75},
        {Time(1899, 12, 31), 0, 1.0},
        {Time(1900, 2, 28), 3, 60.0},
        {Time(1900, 3, 1), 4, 61.0},  // 1900 has no 29 February
        {Time(1970, 1, 1), 4, 25569.0},
        {Time(2000, 1, 1, 12), 6, 36526.5},
        {Time(2000, 2, 29), 2, 36585.0},
        {Time(2000, 2, 29, 23, 59, 59), 2, Ole(36585, 23, 59, 59)},
        {Time(2000, 3, 1), 3, 36586.0},
        {Time(2026, 12, 26, 16, 5, 9), 6, Ole(46382, 16, 5, 9)},
        {Time(100, 1, 1), 5, -657434.0},
        {Time(100, 1, 1, 12), 5, -657434.5},
        {Time(9999, 12, 31, 23, 59, 59), 5, Ole(2958465, 23, 59, 59)},
    };
    for (const auto& c : cases) {
        std::string what = Fields(c.time);
        double date = 1234;
        ASSERT_TRUE(SystemTimeToVariantTime(&c.time, &date)) << what;
        EXPECT_DOUBLE_EQ(date, c.date) << what;

        SYSTEMTIME back{};
        // A leftover 999 here would make the comparison fail, so the conversion has to write the
        // milliseconds as 0.
        back.wMilliseconds = 999;
        ASSERT_TRUE(VariantTimeToSystemTime(c.date, &back)) << what;
        SYSTEMTIME expected = c.time;
        // The input row has no weekday, but the conversion back computes one, so the expected
        // value gets it from the table.
        expected.wDayOfWeek = c.dayOfWeek;
        EXPECT_EQ(Fields(back), Fields(expected)) << c.date;
    }
}

// The whole part of -0.25 is zero, so the minus sign moves no day: the result is 06:00 on 30
// December, the same as for 0.25. This case stands apart from the two-way table because the way
// back gives 0.25, not -0.25.
TEST(OleDate, NegativeZeroDayCountsTheTimeForward) {
    SYSTEMTIME st{};
    ASSERT_TRUE(VariantTimeToSystemTime(-0.25, &st));
    EXPECT_EQ(Fields(st), Fields([] {
                  SYSTEMTIME e = Time(1899, 12, 30, 6);
                  e.wDayOfWeek = 6;
                  return e;
              }()));
}

// The 999 milliseconds are dropped rather than rounded: noon stays exactly 36526.5 and does not
// become 12:00:01.
TEST(OleDate, IgnoresMillisecondsAndDayOfWeek) {
    SYSTEMTIME st = Time(2000, 1, 1, 12, 0, 0, 999);
    st.wDayOfWeek = 3;  // wrong, and not read
    double date = 0;
    ASSERT_TRUE(SystemTimeToVariantTime(&st, &date));
    EXPECT_DOUBLE_EQ(date, 36526.5);
}

// Covers each field just past its limit, and days that depend on the month and the leap year: 29
// February is refused in 2001 and in 1900. Years 99 and 10000 lie one step outside the accepted
// range.
TEST(OleDate, RefusesFieldsOutOfRange) {
    const SYSTEMTIME refused[] = {
        Time(2000, 0, 1),     Time(2000, 13, 1),       Time(2000, 1, 0),
        Time(2000, 1, 32),    Time(2000, 2, 30),       Time(2001, 2, 29),
        Time(1900, 2, 29),    Time(2000, 2, 31),       Time(2000, 4, 31),
        Time(2000, 1, 1, 24), Time(2000, 1, 1, 0, 60), Time(2000, 1, 1, 0, 0, 60),
        Time(99, 12, 31),     Time(10000, 1, 1),       Time(0, 1, 1),
    };
    for (const auto& st : refused) {
        double date = 1234;
        EXPECT_FALSE(SystemTimeToVariantTime(&st, &date)) << Fields(st);
        // A refused call must leave the caller's value as it was.
        EXPECT_EQ(date, 1234) << Fields(st);
    }
    double date;
    EXPECT_FALSE(SystemTimeToVariantTime(nullptr, &date));
}

// Rounding happens on the whole time of day and can carry into the date. For -1 - 86399.7 / 86400
// the day is -1 and the time 86399.7 seconds, which rounds to 86400, so the result is midnight of
// day 0. With 86399.3 it stays at 23:59:59 on day -1.
TEST(OleDate, RoundsToTheNearestSecond) {
    struct Case {
        double date;
        SYSTEMTIME expected;
    } cases[] = {
        {0.5 + 0.4 / 86400, Time(1899, 12, 30, 12)},
        {0.5 + 0.6 / 86400, Time(1899, 12, 30, 12, 0, 1)},
        {1 - 0.2 / 86400, Time(1899, 12, 31)},
        {-1 - (86399.7 / 86400), Time(1899, 12, 30)},  // rounds into the next day
        {-1 - (86399.3 / 86400), Time(1899, 12, 29, 23, 59, 59)},
    };
    for (const auto& c : cases) {
        SYSTEMTIME st{};
        ASSERT_TRUE(VariantTimeToSystemTime(c.date, &st)) << c.date;
        SYSTEMTIME expected = c.expected;
        // The weekday is copied from the result and so takes no part in this comparison; the
        // two-way test covers it.
        expected.wDayOfWeek = st.wDayOfWeek;
        EXPECT_EQ(Fields(st), Fields(expected)) << c.date;
    }
}

// 2958466 is 1 January 10000 and -657435 is 31 December 99, the nearest whole days outside the
// range. The last entry starts as 23:59:59.9 on the last valid day and leaves the range only
// through rounding, so a range check made before rounding would miss it.
TEST(OleDate, RefusesDatesOutsideTheYears100To9999) {
    const double refused[] = {
        2958466.0, -657435.0,
        -657435.5, 1e10,
        -1e10,     NAN,
        INFINITY,  Ole(2958465, 23, 59, 59) + 0.9 / 86400};  // rounds into 10000
    for (double date : refused) {
        SYSTEMTIME st{};
        EXPECT_FALSE(VariantTimeToSystemTime(date, &st)) << date;
        BSTR text = nullptr;
        EXPECT_EQ(VarBstrFromDate(date, LOCALE_USER_DEFAULT, 0, &text), E_INVALIDARG) << date;
        // On failure no string is handed out, so there is nothing to free.
        EXPECT_EQ(text, nullptr);
    }
}

// With no flags the parts shown depend on the value: midnight drops the time, and day 0 drops the
// date. Either flag overrides that choice, so 46382.0 with VAR_TIMEVALUEONLY gives "12:00:00 AM".
// The choice follows rounding: 1 - 0.2 / 86400 becomes midnight of day 1 and prints as a date
// alone.
TEST(VarBstrFromDate, WritesTheEnUsForm) {
    struct Case {
        double date;
        ULONG flags;
        const char* text;
    } cases[] = {
        {Ole(46382, 16, 5, 9), 0, "12/26/2026 4:05:09 PM"},
        {Ole(46382, 0, 0, 1), 0, "12/26/2026 12:00:01 AM"},
        {Ole(46382, 12, 30), 0, "12/26/2026 12:30:00 PM"},
        {Ole(46382, 11, 59, 59), 0, "12/26/2026 11:59:59 AM"},
        {46382.0, 0, "12/26/2026"},  // midnight: the date alone
        {36526.0, 0, "1/1/2000"},
        {Ole(36585, 23, 59, 59), 0, "2/29/2000 11:59:59 PM"},
        {0.0, 0, "12:00:00 AM"},  // day 0: the time alone
        {0.5, 0, "12:00:00 PM"},
        {-0.25, 0, "6:00:00 AM"},
        {-1.25, 0, "12/29/1899 6:00:00 AM"},
        {-1.0, 0, "12/29/1899"},
        {1.0, 0, "12/31/1899"},
        {-657434.0, 0, "1/1/0100"},
        {Ole(46382, 16, 5, 9), VAR_DATEVALUEONLY, "12/26/2026"},
        {Ole(46382, 16, 5, 9), VAR_TIMEVALUEONLY, "4:05:09 PM"},
        {46382.0, VAR_TIMEVALUEONLY, "12:00:00 AM"},
        {0.25, VAR_DATEVALUEONLY, "12/30/1899"},
        {1 - 0.2 / 86400, 0, "12/31/1899"},  // rounded first, then judged
    };
    for (const auto& c : cases) {
        BSTR text = nullptr;
        ASSERT_EQ(VarBstrFromDate(c.date, LOCALE_USER_DEFAULT, c.flags, &text), S_OK) << c.date;
        EXPECT_EQ(Text(text), c.text) << c.date << " flags " << c.flags;
        // Each successful call allocates a new string that the caller owns.
        SysFreeString(text);
    }
    EXPECT_EQ(VarBstrFromDate(0, LOCALE_USER_DEFAULT, 0, nullptr), E_INVALIDARG);
    BSTR text = nullptr;
    // The two flags exclude each other, so asking for both is an error rather than an empty text.
    EXPECT_EQ(VarBstrFromDate(0, LOCALE_USER_DEFAULT, VAR_DATEVALUEONLY | VAR_TIMEVALUEONLY, &text),
              E_INVALIDARG);
}

// Accepts more than the writer produces: extra blanks, lower-case "pm", missing seconds, a 24-hour
// clock and ISO order. A text without a date lands on day 0, so "4 PM" is 16 / 24 of a day. The
// flags cut the parsed value: the date flag leaves 46382.0, the time flag only the fraction.
TEST(VarDateFromStr, ReadsWhatVarBstrFromDateWritesAndIso) {
    struct Case {
        const wchar_t* text;
        ULONG flags;
        double date;
    } cases[] = {
        {L"12/26/2026 4:05:09 PM", 0, Ole(46382, 16, 5, 9)},
        {L"  12/26/2026   4:05:09 pm  ", 0, Ole(46382, 16, 5, 9)},
        {L"12/26/2026 12:00:01 AM", 0, Ole(46382, 0, 0, 1)},
        {L"12/26/2026 12:30 PM", 0, Ole(46382, 12, 30)},
        {L"12/26/2026 16:05", 0, Ole(46382, 16, 5)},
        {L"12/26/2026", 0, 46382.0},
        {L"12/29/1899 6:00:00 AM", 0, -1.25},
        {L"6:00:00 AM", 0, 0.25},
        {L"4 PM", 0, Ole(0, 16)},
        {L"2026-12-26", 0, 46382.0},
        {L"2026-12-26T16:05:09", 0, Ole(46382, 16, 5, 9)},
        {L"2026-12-26 16:05:09", 0, Ole(46382, 16, 5, 9)},
        {L"1/1/99", 0, 36161.0},  // two-digit years: 1930 to 2029
        {L"1/1/29", 0, 47119.0},
        {L"12/26/2026 4:05:09 PM", VAR_DATEVALUEONLY, 46382.0},
        {L"12/26/2026 4:05:09 PM", VAR_TIMEVALUEONLY, Ole(0, 16, 5, 9)},
    };
    for (const auto& c : cases) {
        DATE date = 1234;
        ASSERT_EQ(VarDateFromStr(c.text, LOCALE_USER_DEFAULT, c.flags, &date), S_OK)
            << platform::ToUtf8(c.text);
        EXPECT_DOUBLE_EQ(date, c.date) << platform::ToUtf8(c.text);
    }
}

// Several entries sit next to an accepted form: "4" fails where "4 PM" passes, and a time may
// follow a date but not precede it. An AM or PM hour must be 1 to 12, which rules out "13:00 PM"
// and "0:30 AM".
TEST(VarDateFromStr, RefusesTextThatIsNoDate) {
    const wchar_t* refused[] = {L"",
                                L"  ",
                                L"noon",
                                L"4",
                                L"13/1/2020",
                                L"2/30/2020",
                                L"1/1/10000",
                                L"12/26",
                                L"12/26/2026 25:00",
                                L"12/26/2026 13:00 PM",
                                L"0:30 AM",
                                L"12/26/2026 4:60",
                                L"12/26/2026 x",
                                L"2026-13-01",
                                L"4:05:09 PM 12/26/2026"};
    for (const wchar_t* text : refused) {
        DATE date = 1234;
        EXPECT_EQ(VarDateFromStr(text, LOCALE_USER_DEFAULT, 0, &date), DISP_E_TYPEMISMATCH)
            << platform::ToUtf8(text);
        EXPECT_EQ(date, 1234);
    }
    DATE date;
    EXPECT_EQ(VarDateFromStr(nullptr, LOCALE_USER_DEFAULT, 0, &date), E_INVALIDARG);
}

// ---- FILETIME and the clock -----------------------------------------------------------

ULONGLONG Ticks(const FILETIME& ft) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 bits is
    // undefined.
    return (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// The low half comes first in FILETIME; the first cast keeps just the lower 32 bits.
FILETIME FromTicks(ULONGLONG ticks) {
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// One millisecond is 10000 ticks, and here milliseconds survive the round trip, unlike in the
// day-count conversions. The 1970 row equals 11644473600 seconds times 10000000, the same gap the
// clock test subtracts to reach Unix time.
TEST(FileTime, CountsHundredNanosecondsSince1601) {
    struct Case {
        SYSTEMTIME time;
        WORD dayOfWeek;
        ULONGLONG ticks;
    } cases[] = {
        {Time(1601, 1, 1), 1, 0},
        {Time(1601, 1, 1, 0, 0, 0, 1), 1, 10000},
        {Time(1970, 1, 1), 4, 116444736000000000ull},
        {Time(2000, 2, 29, 23, 59, 59, 999), 2, 125963423999990000ull},
        {Time(30827, 12, 31, 23, 59, 59, 999), 5, 9223149887999990000ull},
    };
    for (const auto& c : cases) {
        FILETIME ft{};
        ASSERT_TRUE(SystemTimeToFileTime(&c.time, &ft)) << Fields(c.time);
        EXPECT_EQ(Ticks(ft), c.ticks) << Fields(c.time);
        SYSTEMTIME back{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        SYSTEMTIME expected = c.time;
        expected.wDayOfWeek = c.dayOfWeek;
        EXPECT_EQ(Fields(back), Fields(expected));
    }
}

TEST(FileTime, RefusesWhatItCannotRepresent) {
    const SYSTEMTIME refused[] = {Time(1600, 12, 31), Time(2000, 13, 1), Time(2001, 2, 29),
                                  Time(2000, 1, 1, 24), Time(2000, 1, 1, 0, 0, 0, 1000)};
    for (const auto& st : refused) {
        FILETIME ft{};
        // Cleared on each pass, so that the error code left by the previous refusal cannot satisfy
        // the check below.
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << Fields(st);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    }
    // The smallest tick count with the top bit set, which is the first one refused.
    FILETIME tooLate = FromTicks(0x8000000000000000ull);
    SYSTEMTIME st{};
    SetLastError(0);
    EXPECT_FALSE(FileTimeToSystemTime(&tooLate, &st));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST(Clock, SystemTimeIsUtcWithMilliseconds) {
    FILETIME before{}, after{};
    SYSTEMTIME now{};
    GetSystemTimeAsFileTime(&before);
    GetSystemTime(&now);
    GetSystemTimeAsFileTime(&after);
    FILETIME nowTicks{};
    ASSERT_TRUE(SystemTimeToFileTime(&now, &nowTicks));
    // SYSTEMTIME keeps milliseconds only, so compare at that resolution.
    EXPECT_GE(Ticks(nowTicks), Ticks(before) / 10000 * 10000);
    // The reading is cut down to whole milliseconds, so it can't exceed the later tick count and
    // needs no rounding on this side.
    EXPECT_LE(Ticks(nowTicks), Ticks(after));

    // The same instant as the C library sees it.
    time_t seconds = static_cast<time_t>(Ticks(before) / 10000000 - 11644473600ull);
    tm utc{};
    gmtime_r(&seconds, &utc);
    SYSTEMTIME fromBefore{};
    ASSERT_TRUE(FileTimeToSystemTime(&before, &fromBefore));
    // The C structure counts years from 1900 and months from 0, hence the two corrections; its
    // weekday also starts with Sunday as 0.
    EXPECT_EQ(fromBefore.wYear, utc.tm_year + 1900);
    EXPECT_EQ(fromBefore.wMonth, utc.tm_mon + 1);
    EXPECT_EQ(fromBefore.wDay, utc.tm_mday);
    EXPECT_EQ(fromBefore.wDayOfWeek, utc.tm_wday);
    EXPECT_EQ(fromBefore.wHour, utc.tm_hour);
    EXPECT_EQ(fromBefore.wSecond, utc.tm_sec);
}

TEST(Clock, LocalTimeFollowsTheTimeZone) {
    const char* previous = std::getenv("TZ");
    // Copied before TZ is changed, because setenv may invalidate the text that getenv returned.
    // Afterwards the pointer serves just to tell whether TZ was set at all.
    std::string saved = previous ? previous : "";
    ::setenv("TZ", "XST5", 1);  // five hours behind UTC, no daylight saving
    ::tzset();
    FILETIME before{}, after{};
    SYSTEMTIME local{};
    GetSystemTimeAsFileTime(&before);
    GetLocalTime(&local);
    GetSystemTimeAsFileTime(&after);
    // The zone is restored before the first assertion, so a failure can't return early and leave
    // later tests in the wrong zone.
    if (previous)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();

    FILETIME localTicks{};
    // Converts the local fields as if they were UTC, which makes the count five hours too small.
    // Adding 5 * 3600 * 10000000 ticks brings it back between the two UTC readings.
    ASSERT_TRUE(SystemTimeToFileTime(&local, &localTicks));
    const ULONGLONG offset = 5ull * 3600 * 10000000;
    EXPECT_GE(Ticks(localTicks) + offset, Ticks(before) / 10000 * 10000);
    EXPECT_LE(Ticks(localTicks) + offset, Ticks(after));
    SYSTEMTIME check{};
    ASSERT_TRUE(FileTimeToSystemTime(&localTicks, &check));
    // Near midnight UTC the local date differs from the UTC date, so the weekday is checked
    // against the local fields.
    EXPECT_EQ(check.wDayOfWeek, local.wDayOfWeek);
}

}  // namespace
