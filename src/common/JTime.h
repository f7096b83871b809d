// Time as OLE dates (days since 30 December 1899, milliseconds included) and dates as
// text. No state: callable from any thread.
#pragma once

#include <string>

#include "platform/Win32.h"

// Lengths of time in OLE date units (days).
inline constexpr double OLE_DATE_ONE_HOUR = 1.0 / 24.0;
inline constexpr double OLE_DATE_ONE_MINUTE = OLE_DATE_ONE_HOUR / 60.0;
inline constexpr double OLE_DATE_ONE_SECOND = OLE_DATE_ONE_MINUTE / 60.0;
inline constexpr double OLE_DATE_ONE_MILLISECOND = OLE_DATE_ONE_SECOND / 1000.0;

class CJTime {
public:
    // Raises 2002 for a time the OLE date cannot hold.
    static DATE SystemTimeToVariantTime(const SYSTEMTIME& time);
    static DATE GetLocalTimeAsOleDate();
    static DATE GetUTCTimeAsOleDate();
    // The user's locale form; "Invalid DateTime" for a date that cannot be written.
    static std::wstring FormatDate(DATE date, ULONG flags = 0);
};
