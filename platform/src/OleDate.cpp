// OLE dates, SYSTEMTIME and FILETIME. An OLE date counts days from 30 December 1899
// 00:00 in the proleptic Gregorian calendar; before that day the integer part is
// negative while the fraction still counts the time of day forward from midnight, so
// -1.25 is 29 December 1899 06:00 and -0.25 is 30 December 1899 06:00. Dates hold the
// years 100 to 9999. Text follows one fixed locale whatever LCID is passed, the en-US
// short date and long time: "M/D/YYYY h:mm:ss AM" ("12/26/2026 4:05:09 PM"), the month,
// day and hour without leading zeros, the year in four digits and a 12-hour clock with
// AM or PM. The same form is read back by VarDateFromStr, which also takes ISO 8601
// ("2026-12-26 16:05:09" or with "T") and a 24-hour clock. FILETIME counts 100 ns ticks
// from 1 January 1601 UTC; local time is the process's time zone (localtime_r).
#include <time.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/Automation.h"
#include "platform/Error.h"

namespace {

// Days from 1 January 1970 of a proleptic Gregorian date (Hinnant's civil-date algorithm).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
    // January and February count as the last months of the year before, which puts a leap day at
    // the very end of the counted year: January 1970 is worked out as month 10 of 1969.
    y -= m <= 2;
    // Whole blocks of 400 years, each 146097 days long. Taking 399 off a negative year first makes
    // the division round down, so year -1 falls in block -1 and not in block 0.
    long long era = (y >= 0 ? y : y - 399) / 400;
    // The year within the block, 0 to 399 for negative years too, as the block was rounded down.
    unsigned yoe = static_cast<unsigned>(y - era * 400);
    // With March as month 0, (153 * month + 2) / 5 gives the days before it: 31 for April, 61 for
    // May, 306 for January. The day of the year counts from 0.
    unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the count from 1 March of year 0 to 1 January 1970. For that day the block is 4
    // and doe 135080, and 4 * 146097 + 135080 - 719468 gives 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

struct Civil {
    long long year;
    unsigned month;
    unsigned day;
};

// The inverse of DaysFromCivil, by the same years starting in March. Day 0 becomes 719468, which
// is block 4 with doe 135080, then yoe 369, doy 306 and mp 10, so 1 January 1970.
Civil CivilFromDays(long long z) {
    z += 719468;
    // Rounds down for days before year 0, as the year division in DaysFromCivil does.
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. The last term matters only for the final day
    // of a block: for doe 146096 it leaves 145999 / 365 = 399, where the year would otherwise come
    // out as 400.
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = static_cast<long long>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // mp 0 to 9 are March to December, while 10 and 11 are January and February, which belong to
    // the next calendar year; the return adds that year back.
    unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

bool IsLeapYear(long long y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must be 1 to 12, since it indexes the table unchecked.
unsigned DaysInMonth(long long y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : days[m - 1];
}

// The month tests have to stand before DaysInMonth, which would read outside its table for month 0
// or 13.
bool IsValidDate(long long y, unsigned m, unsigned d) {
    return m >= 1 && m <= 12 && d >= 1 && d <= DaysInMonth(y, m);
}

// Neither 24:00 nor a leap second's 60 passes.
bool IsValidTime(unsigned h, unsigned min, unsigned s) {
    return h < 24 && min < 60 && s < 60;
}

// Both epochs are subtracted from a 1970 day count to reach their own count, and added to come
// back: 1 January 1970 is OLE day 0 - (-25569) = 25569.
constexpr long long kOleEpoch = -25569;        // 30 December 1899, in days from 1970
constexpr long long kFileTimeEpoch = -134774;  // 1 January 1601, in days from 1970
constexpr long long kTicksPerSecond = 10000000;
// 864000000000 does not fit in 32 bits; the long long factor makes the product a 64-bit one.
constexpr long long kTicksPerDay = 86400 * kTicksPerSecond;

// The time of day runs forward from midnight on both sides of day 0.
double ComposeDate(long long days, long long secondsOfDay) {
    // Day 0 takes the plus sign, so 06:00 on 30 December 1899 is composed as 0.25. The equal form
    // -0.25 is understood when read, but no result made here lies between -1 and 0.
    double fraction = secondsOfDay / 86400.0;
    return days >= 0 ? double(days) + fraction : double(days) - fraction;
}

bool IsDateInRange(double date) {
    // The bounds are open and one day outside the first and last day, so that times on those days
    // pass: 1 January 100 is -657434 and its 18:00 is -657434.75. NaN fails both comparisons and
    // is refused.
    return date > -657435.0 && date < 2958466.0;
}

// A date split into its day (from the OLE epoch) and the second of the day, rounded to
// the nearest second.
bool DecomposeDate(double date, long long* days, long long* seconds) {
    // Must come before the conversion to long long below, which is undefined for NaN or huge
    // values.
    if (!IsDateInRange(date)) return false;
    // Truncation towards zero, not floor, fits the sign rule: -1.25 gives day -1 and 0.25 of a
    // day, or 21600 seconds, where floor would give day -2.
    double whole = std::trunc(date);
    long long s = std::llround(std::fabs(date - whole) * 86400.0);
    long long d = static_cast<long long>(whole);
    // Rounding can reach a full day: 1.999999 holds 86399.91 seconds, which rounds to 86400 and
    // becomes day 2 at midnight. The day goes up by one for negative dates too, because time runs
    // forward there as well.
    if (s >= 86400) {
        s -= 86400;
        ++d;
    }
    *days = d;
    *seconds = s;
    return true;
}

// Expects msOfDay from 0 to 86399999 and a year that fits a WORD. Neither is checked here, so
// callers limit their input or test the year afterwards.
void FillSystemTime(long long daysFrom1970, long long msOfDay, SYSTEMTIME* st) {
    Civil c = CivilFromDays(daysFrom1970);
    st->wYear = static_cast<WORD>(c.year);
    st->wMonth = static_cast<WORD>(c.month);
    st->wDay = static_cast<WORD>(c.day);
    // 1 January 1970 was a Thursday (4).
    long long dow = (daysFrom1970 % 7 + 7 + 4) % 7;
    st->wDayOfWeek = static_cast<WORD>(dow);
    st->wHour = static_cast<WORD>(msOfDay / 3600000);
    st->wMinute = static_cast<WORD>(msOfDay / 60000 % 60);
    st->wSecond = static_cast<WORD>(msOfDay / 1000 % 60);
    st->wMilliseconds = static_cast<WORD>(msOfDay % 1000);
}

std::wstring FormatDatePart(const SYSTEMTIME& st) {
    wchar_t buffer[32];
    // The year is padded to four digits, so year 476 prints as 0476.
    std::swprintf(buffer, 32, L"%u/%u/%04u", unsigned(st.wMonth), unsigned(st.wDay),
                  unsigned(st.wYear));
    return buffer;
}

std::wstring FormatTimePart(const SYSTEMTIME& st) {
    // Hours 0 and 12 both show as 12, and 13 shows as 1.
    unsigned hour12 = st.wHour % 12 == 0 ? 12 : st.wHour % 12;
    wchar_t buffer[32];
    // A wide string argument needs %ls, since plain %s means a narrow string in the standard wide
    // printf.
    std::swprintf(buffer, 32, L"%u:%02u:%02u %ls", hour12, unsigned(st.wMinute),
                  unsigned(st.wSecond), st.wHour < 12 ? L"AM" : L"PM");
    return buffer;
}

// ---- Reading dates --------------------------------------------------------------------

class Scanner {
public:
    // Keeps only a view, so the text must outlive the scanner.
    explicit Scanner(std::wstring_view text) : m_text(text) {}

    bool AtEnd() const { return m_pos == m_text.size(); }
    std::size_t Position() const { return m_pos; }
    // Takes a value that Position returned earlier; it is not checked against the text.
    void Rewind(std::size_t pos) { m_pos = pos; }

    void SkipBlanks() {
        while (!AtEnd() && (m_text[m_pos] == L' ' || m_text[m_pos] == L'\t')) ++m_pos;
    }

    // Moves on only when the character matches, so callers can try one separator after another.
    bool Take(wchar_t c) {
        if (AtEnd() || m_text[m_pos] != c) return false;
        ++m_pos;
        return true;
    }

    // The word must be given in capitals: only the scanned text is raised to upper case, and only
    // its ASCII letters. Without a full match the position stays.
    bool TakeWordNoCase(const wchar_t* word) {
        std::size_t n = std::char_traits<wchar_t>::length(word);
        // The position never passes the end of the text, so this subtraction cannot wrap.
        if (m_text.size() - m_pos < n) return false;
        for (std::size_t i = 0; i < n; ++i) {
            wchar_t c = m_text[m_pos + i];
            if (c >= L'a' && c <= L'z') c = c - L'a' + L'A';
            if (c != word[i]) return false;
        }
        m_pos += n;
        return true;
    }

    // Up to five digits; false when there is none.
    bool Number(unsigned* value, int* digits) {
        std::size_t start = m_pos;
        unsigned v = 0;
        // Five digits give 99999 at most, so the sum cannot overflow.
        while (!AtEnd() && m_pos - start < 5 && m_text[m_pos] >= L'0' && m_text[m_pos] <= L'9')
            v = v * 10 + (m_text[m_pos++] - L'0');
        if (m_pos == start) return false;
        // A sixth digit fails the whole number instead of splitting it. The five digits are
        // already consumed by then, so a caller that wants to try another reading has to rewind.
        if (!AtEnd() && m_text[m_pos] >= L'0' && m_text[m_pos] <= L'9') return false;
        *value = v;
        *digits = static_cast<int>(m_pos - start);
        return true;
    }

private:
    std::wstring_view m_text;
    std::size_t m_pos = 0;
};

// Chooses the form by what follows the first number. A failure can leave the scanner in the middle
// of the text, as after the 4 of "4:05", so the caller rewinds; days is written only on success.
bool ParseDatePart(Scanner& in, long long* days) {
    unsigned a, b, c;
    int aDigits, bDigits, cDigits;
    if (!in.Number(&a, &aDigits)) return false;
    unsigned year, month, day;
    int yearDigits;
    if (in.Take(L'/')) {
        if (!in.Number(&b, &bDigits) || !in.Take(L'/') || !in.Number(&c, &cDigits)) return false;
        // The digit count of the year is kept beside its value so that 26 can be told from 0026.
        month = a, day = b, year = c, yearDigits = cDigits;
    } else if (aDigits == 4 && in.Take(L'-')) {
        // Only the year needs its exact four digits; "2026-1-5" is accepted.
        if (!in.Number(&b, &bDigits) || !in.Take(L'-') || !in.Number(&c, &cDigits)) return false;
        year = a, month = b, day = c, yearDigits = aDigits;
    } else {
        return false;
    }
    // Two-digit years fall in 1930 to 2029, as the automation library's default window.
    if (yearDigits <= 2) year += year < 30 ? 2000 : 1900;
    // Tested after two-digit years are expanded. A year written as 0029 has four digits, is not
    // expanded, and fails here.
    if (year < 100 || year > 9999 || !IsValidDate(year, month, day)) return false;
    *days = DaysFromCivil(year, month, day) - kOleEpoch;
    return true;
}

// Reads hours with optional minutes, seconds and AM or PM: "4:05:09 PM" gives 16 * 3600 + 5 * 60 +
// 9 = 57909. On failure the position is undefined for the caller and seconds is left alone.
bool ParseTimePart(Scanner& in, long long* seconds) {
    unsigned h, m = 0, s = 0;
    int digits;
    if (!in.Number(&h, &digits)) return false;
    bool minutes = false;
    if (in.Take(L':')) {
        if (!in.Number(&m, &digits)) return false;
        minutes = true;
        // Seconds may be missing, but a second colon must be followed by a number.
        if (in.Take(L':') && !in.Number(&s, &digits)) return false;
    }
    // Lets both "4:05PM" and "4:05 PM" through.
    in.SkipBlanks();
    bool am = in.TakeWordNoCase(L"AM");
    bool pm = !am && in.TakeWordNoCase(L"PM");
    if (!minutes && !am && !pm) return false;  // a lone number is no time
    if (am || pm) {
        // With AM or PM the hour must be on the 12-hour clock, so "16:05 PM" and "0:05 AM" are
        // refused.
        if (h < 1 || h > 12) return false;
        // 12 wraps to 0 before the half day is added: 12 AM is 0, 12 PM is 12 and 4 PM is 16.
        h = h % 12 + (pm ? 12 : 0);
    }
    if (!IsValidTime(h, m, s)) return false;
    *seconds = h * 3600 + m * 60 + s;
    return true;
}

}  // namespace

INT SystemTimeToVariantTime(const SYSTEMTIME* lpSystemTime, DOUBLE* pvtime) {
    if (!lpSystemTime || !pvtime) return FALSE;
    const SYSTEMTIME& st = *lpSystemTime;
    // The weekday and the milliseconds are neither tested nor used, so the result is exact to the
    // second only.
    if (st.wYear < 100 || st.wYear > 9999 || !IsValidDate(st.wYear, st.wMonth, st.wDay) ||
        !IsValidTime(st.wHour, st.wMinute, st.wSecond))
        return FALSE;
    // 26 December 2026 is OLE day 46382; with 16:05:09 the result is about 46382.67024.
    long long days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kOleEpoch;
    *pvtime = ComposeDate(days, st.wHour * 3600 + st.wMinute * 60 + st.wSecond);
    return TRUE;
}

INT VariantTimeToSystemTime(DOUBLE vtime, LPSYSTEMTIME lpSystemTime) {
    long long days, seconds;
    if (!lpSystemTime || !DecomposeDate(vtime, &days, &seconds)) return FALSE;
    // Filled in a local copy, so the caller's structure stays unchanged when the year test below
    // fails.
    SYSTEMTIME st;
    FillSystemTime(days + kOleEpoch, seconds * 1000, &st);
    if (st.wYear > 9999) return FALSE;  // 31 December 9999 rounded up to the next day
    *lpSystemTime = st;
    return TRUE;
}

// On success the caller owns the string and releases it with SysFreeString; on failure it gets
// null.
HRESULT VarBstrFromDate(DATE dateIn, LCID /*lcid*/, ULONG dwFlags, BSTR* pbstrOut) {
    if (!pbstrOut) return E_INVALIDARG;
    *pbstrOut = nullptr;
    bool timeOnly = dwFlags & VAR_TIMEVALUEONLY;
    bool dateOnly = dwFlags & VAR_DATEVALUEONLY;
    SYSTEMTIME st;
    // The two flags exclude each other, so both together are an invalid argument.
    if ((timeOnly && dateOnly) || !VariantTimeToSystemTime(dateIn, &st)) return E_INVALIDARG;
    // Without a flag the value picks the form: 0.25 gives "6:00:00 AM" and 46382 gives
    // "12/26/2026". Day 0 is tested first, so 0.0 gives "12:00:00 AM" and not a date.
    if (!timeOnly && !dateOnly) {
        // Day 0 stands for a bare time, midnight for a bare date.
        if (st.wYear == 1899 && st.wMonth == 12 && st.wDay == 30)
            timeOnly = true;
        else if (st.wHour == 0 && st.wMinute == 0 && st.wSecond == 0)
            dateOnly = true;
    }
    std::wstring text = timeOnly   ? FormatTimePart(st)
                        : dateOnly ? FormatDatePart(st)
                                   : FormatDatePart(st) + L" " + FormatTimePart(st);
    *pbstrOut = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *pbstrOut ? S_OK : E_OUTOFMEMORY;
}

// Tries a date with an optional time after it, then a time alone, and requires the whole text to
// be used up. The output is written only on success.
HRESULT VarDateFromStr(LPCOLESTR strIn, LCID /*lcid*/, ULONG dwFlags, DATE* pdateOut) {
    if (!strIn || !pdateOut) return E_INVALIDARG;
    Scanner in{std::wstring_view(strIn)};
    in.SkipBlanks();
    long long days = 0, seconds = 0;
    std::size_t start = in.Position();
    bool haveDate = ParseDatePart(in, &days);
    // The failed attempt may have consumed the hour, which the time reading needs again.
    if (!haveDate) in.Rewind(start);
    bool haveTime = false;
    if (haveDate) {
        std::size_t afterDate = in.Position();
        // A "T" must stand directly between date and time; otherwise any blanks, or none, separate
        // them.
        if (!in.Take(L'T')) in.SkipBlanks();
        if (!in.AtEnd()) haveTime = ParseTimePart(in, &seconds);
        // Gives back what the failed time consumed, the "T" included, so that "12/26/2026T" has
        // text left over and is refused below, while trailing blanks are still allowed.
        if (!haveTime) in.Rewind(afterDate);
    } else {
        haveTime = ParseTimePart(in, &seconds);
    }
    in.SkipBlanks();
    if ((!haveDate && !haveTime) || !in.AtEnd()) return DISP_E_TYPEMISMATCH;
    // The flags drop a part after the whole text was checked, so a bad time is an error even when
    // only the date is wanted.
    if (dwFlags & VAR_TIMEVALUEONLY) days = 0;
    if (dwFlags & VAR_DATEVALUEONLY) seconds = 0;
    *pdateOut = ComposeDate(days, seconds);
    return S_OK;
}

void GetSystemTime(LPSYSTEMTIME lpSystemTime) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    FileTimeToSystemTime(&ft, lpSystemTime);
}

void GetLocalTime(LPSYSTEMTIME lpSystemTime) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    // tm counts years from 1900 and months from 0.
    lpSystemTime->wYear = static_cast<WORD>(local.tm_year + 1900);
    lpSystemTime->wMonth = static_cast<WORD>(local.tm_mon + 1);
    lpSystemTime->wDayOfWeek = static_cast<WORD>(local.tm_wday);
    lpSystemTime->wDay = static_cast<WORD>(local.tm_mday);
    lpSystemTime->wHour = static_cast<WORD>(local.tm_hour);
    lpSystemTime->wMinute = static_cast<WORD>(local.tm_min);
    // A leap second shows as 59, as SYSTEMTIME has no room for 60.
    lpSystemTime->wSecond = static_cast<WORD>(local.tm_sec > 59 ? 59 : local.tm_sec);
    // Comes from the same clock reading as the fields above, so second and millisecond belong
    // together.
    lpSystemTime->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}

void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Subtracting the negative epoch adds 134774 days, or 11644473600 seconds, to the time since
    // 1970. The nanoseconds are cut to whole 100 ns ticks.
    unsigned long long ticks =
        static_cast<unsigned long long>(now.tv_sec - kFileTimeEpoch * 86400) * kTicksPerSecond +
        static_cast<unsigned long long>(now.tv_nsec) / 100;
    lpSystemTimeAsFileTime->dwLowDateTime = static_cast<DWORD>(ticks);
    lpSystemTimeAsFileTime->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
    if (!lpSystemTime || !lpFileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SYSTEMTIME& st = *lpSystemTime;
    // 30827 is the last full year that fits: 64-bit signed ticks from 1601 run out during 30828.
    // The weekday is not looked at.
    if (st.wYear < 1601 || st.wYear > 30827 || !IsValidDate(st.wYear, st.wMonth, st.wDay) ||
        !IsValidTime(st.wHour, st.wMinute, st.wSecond) || st.wMilliseconds > 999) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    long long days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kFileTimeEpoch;
    // The 60LL makes the whole sum 64 bits wide.
    long long ms = ((st.wHour * 60LL + st.wMinute) * 60 + st.wSecond) * 1000 + st.wMilliseconds;
    unsigned long long ticks = static_cast<unsigned long long>(days) * kTicksPerDay + ms * 10000;
    lpFileTime->dwLowDateTime = static_cast<DWORD>(ticks);
    lpFileTime->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
    if (!lpFileTime || !lpSystemTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    unsigned long long ticks = (static_cast<unsigned long long>(lpFileTime->dwHighDateTime) << 32) |
                               lpFileTime->dwLowDateTime;
    // Values with the top bit set are refused, which also keeps the year small enough for a WORD.
    if (ticks > 0x7FFFFFFFFFFFFFFFull) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    long long days = static_cast<long long>(ticks / kTicksPerDay);
    // The remainder is taken first, then divided into milliseconds; ticks below one millisecond
    // are dropped.
    long long msOfDay = static_cast<long long>(ticks % kTicksPerDay / 10000);
    FillSystemTime(days + kFileTimeEpoch, msOfDay, lpSystemTime);
    return TRUE;
}
