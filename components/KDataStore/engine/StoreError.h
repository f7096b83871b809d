// The one failure type of the data-store engine: an HRESULT and a message. The COM
// wrapper turns it into a COM error with error information; the engine raises nothing
// else on purpose (std::bad_alloc aside).
//
// Codes of the engine's own, in FACILITY_ITF:
//   KDS_E_SYNTAX       a selector, filter, order or schema text that does not parse; the
//                      message names the position (a zero-based character index)
//   KDS_E_UNKNOWNNAME  a selector or filter names a schema type or property the schema
//                      does not know
//   KDS_E_DUPLICATE    Add of a GUID that is already stored
//   KDS_E_NOTFOUND     Update of a GUID that is not stored
//   KDS_E_SCHEMA       a schema that parses but contradicts the registered one
//   KDS_E_TRANSACTION  Commit or End without an open transaction of the calling thread
//   KDS_E_STORAGE      the database failed (the message carries SQLite's text)
//   KDS_E_BUSY         another process held the database longer than the busy time-out
// A GUID text that is no GUID fails with E_INVALIDARG.
#pragma once

#include <exception>
#include <string>

#include "platform/Types.h"

#define KDS_E_SYNTAX _HRESULT_TYPEDEF_(0x80044B01)
#define KDS_E_UNKNOWNNAME _HRESULT_TYPEDEF_(0x80044B02)
#define KDS_E_DUPLICATE _HRESULT_TYPEDEF_(0x80044B03)
#define KDS_E_NOTFOUND _HRESULT_TYPEDEF_(0x80044B04)
#define KDS_E_SCHEMA _HRESULT_TYPEDEF_(0x80044B05)
#define KDS_E_TRANSACTION _HRESULT_TYPEDEF_(0x80044B06)
#define KDS_E_STORAGE _HRESULT_TYPEDEF_(0x80044B07)
#define KDS_E_BUSY _HRESULT_TYPEDEF_(0x80044B08)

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
