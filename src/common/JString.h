// String helpers: tokenising and joining, code-page conversion, integers as text, line
// breaks and environment expansion. No state: callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/JBuf.h"

class CJStringHelper {
public:
    // Each character of separators separates on its own; tokens are never empty. An
    // empty text gives no tokens; null or empty separators raise 1010.
    static std::vector<std::wstring> TokenizeString(std::wstring_view text, const wchar_t* separators);
    // The elements with the separator between each two (null: nothing between).
    static std::wstring UnTokenizeString(const std::vector<std::wstring>& tokens, const wchar_t* separator);
    // count 0 means zero-terminated. Bytes invalid in the code page become U+FFFD and the
    // rest of the text stays; a zero byte ends the text.
    static std::wstring MultiByteToString(const void* bytes, LONG count, UINT codePage);
    // The bytes of the text, without terminator, in a buffer allocated anew.
    static void StringToMultiByte(std::wstring_view text, CJBuf& buffer, UINT codePage);
    static std::wstring IntToString(LONG value);
    static std::wstring& AppendInt(std::wstring& text, LONG value);
    // CR LF, a lone CR and a lone LF each become one lineBreak.
    static std::wstring ConvertNewlinesTo(std::wstring_view text, std::wstring_view lineBreak);
    // %NAME% references expanded; undefined ones stay as written.
    static std::wstring ExpandEnvironmentVariables(std::wstring_view text);
};
