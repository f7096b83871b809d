// OLE dates with milliseconds, and their text.
#include "common/JTime.h"

#include "common/JException.h"
#include "platform/Format.h"

DATE CJTime::SystemTimeToVariantTime(const SYSTEMTIME& time) {
    JTRY {
        DOUBLE date = 0;
        if (!::SystemTimeToVariantTime(&time, &date)) JTHROW_CODE(ERR_TIME_CONVERSION, L"CJTime::SystemTimeToVariantTime");
        // The platform's conversion stops at the second; half a millisecond keeps a later
        // conversion back from rounding down.
        return date + (time.wMilliseconds + 0.5) / 86400000.0;
    }
    JCATCH(L"CJTime::SystemTimeToVariantTime")
}

DATE CJTime::GetLocalTimeAsOleDate() {
    JTRY {
        SYSTEMTIME now{};
        GetLocalTime(&now);
        return SystemTimeToVariantTime(now);
    }
    JCATCH(L"CJTime::GetLocalTimeAsOleDate")
}

DATE CJTime::GetUTCTimeAsOleDate() {
    JTRY {
        SYSTEMTIME now{};
        GetSystemTime(&now);
        return SystemTimeToVariantTime(now);
    }
    JCATCH(L"CJTime::GetUTCTimeAsOleDate")
}

std::wstring CJTime::FormatDate(DATE date, ULONG flags) {
    JTRY {
        try {
            BSTR text = nullptr;
            if (FAILED(VarBstrFromDate(date, LOCALE_USER_DEFAULT, flags, &text)) || !text) return L"Invalid DateTime";
            std::wstring result(text, SysStringLen(text));
            SysFreeString(text);
            return result;
        } catch (CJException& e) {
            e.AddInfo(L"Date", platform::FormatW(L"%0.16f", date));
            throw;
        } catch (const std::bad_alloc&) {
            CJException e(L"std exception caught: bad_alloc", ERR_STD_EXCEPTION, JSOURCEFILE, __LINE__, L"CJTime::FormatDate");
            e.AddInfo(L"Date", platform::FormatW(L"%0.16f", date));
            throw e;
        }
    }
    JCATCH(L"CJTime::FormatDate")
}
