// The one failure type of the data-store engine: an HRESULT and a message. The COM
// wrapper turns it into a COM error with error information; the engine raises nothing
// else on purpose (std::bad_alloc aside).
//
// The codes (KDS_E_*) are those of the store's interface, KDataStoreErrors.h; a GUID
// text that is no GUID fails with E_INVALIDARG.
#pragma once

#include <exception>
#include <string>

#include "KDataStoreErrors.h"
#include "platform/Types.h"

namespace kdatastore {

class Error : public std::exception {
public:
    Error(HRESULT code, std::wstring message);

    HRESULT Code() const noexcept { return m_code; }
    const std::wstring& Message() const noexcept { return m_message; }
    // The message in UTF-8.
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    HRESULT m_code;
    std::wstring m_message;
    std::string m_text;
};

}  // namespace kdatastore
