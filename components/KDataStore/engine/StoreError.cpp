// The engine's failure type; the UTF-8 text for what() is made once, when raised.
#include "engine/StoreError.h"

#include "platform/Host.h"

namespace kdatastore {

Error::Error(HRESULT code, std::wstring message)
    : m_code(code), m_message(std::move(message)), m_text(platform::ToUtf8(m_message)) {}

}  // namespace kdatastore
