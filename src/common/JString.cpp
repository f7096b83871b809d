// String helpers.
#include "common/JString.h"

#include <cstring>

#include "common/JException.h"
#include "platform/Format.h"

std::vector<std::wstring> CJStringHelper::TokenizeString(std::wstring_view text, const wchar_t* separators) {
    JTRY {
        std::vector<std::wstring> tokens;
        if (text.empty()) return tokens;
        if (!separators || !*separators) JTHROW_CODE(ERR_INVALID_PARAMETER, L"CJStringHelper::TokenizeString");
        std::wstring_view set(separators);
        std::size_t pos = 0;
        while (pos < text.size()) {
            pos = text.find_first_not_of(set, pos);
            if (pos == std::wstring_view::npos) break;
            std::size_t end = text.find_first_of(set, pos);
            if (end == std::wstring_view::npos) end = text.size();
            tokens.emplace_back(text.substr(pos, end - pos));
            pos = end;
        }
        return tokens;
    }
    JCATCH(L"CJStringHelper::TokenizeString")
}

std::wstring CJStringHelper::UnTokenizeString(const std::vector<std::wstring>& tokens, const wchar_t* separator) {
    JTRY {
        std::wstring text;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            if (i > 0 && separator) text += separator;
            text += tokens[i];
        }
        return text;
    }
    JCATCH(L"CJStringHelper::UnTokenizeString")
}

std::wstring CJStringHelper::MultiByteToString(const void* bytes, LONG count, UINT codePage) {
    JTRY {
        if (!bytes) return {};
        const char* text = static_cast<const char*>(bytes);
        int length = count > 0 ? count : static_cast<int>(std::strlen(text));
        if (length == 0) return {};
        // No MB_ERR_INVALID_CHARS: one bad byte must not empty the whole text.
        int needed = MultiByteToWideChar(codePage, 0, text, length, nullptr, 0);
        if (needed <= 0) return {};
        std::wstring out(static_cast<std::size_t>(needed) + 1, L'\0');
        int written = MultiByteToWideChar(codePage, 0, text, length, out.data(), needed + 1);
        if (written == 0) JTHROW_WIN32(GetLastError(), L"CJStringHelper::MultiByteToString");
        out.resize(std::wcslen(out.c_str()));
        return out;
    }
    JCATCH(L"CJStringHelper::MultiByteToString")
}

void CJStringHelper::StringToMultiByte(std::wstring_view text, CJBuf& buffer, UINT codePage) {
    JTRY {
        int length = static_cast<int>(text.size());
        int needed = length ? WideCharToMultiByte(codePage, 0, text.data(), length, nullptr, 0, nullptr, nullptr) : 0;
        if (needed < 0) needed = 0;
        buffer.Alloc(needed);
        if (needed == 0) return;
        int written = WideCharToMultiByte(codePage, 0, text.data(), length, reinterpret_cast<char*>(buffer.GetData()),
                                          needed, nullptr, nullptr);
        if (written == 0) JTHROW_WIN32(GetLastError(), L"CJStringHelper::StringToMultiByte");
    }
    JCATCH(L"CJStringHelper::StringToMultiByte")
}

std::wstring CJStringHelper::IntToString(LONG value) {
    JTRY { return platform::FormatW(L"%d", value); }
    JCATCH(L"CJStringHelper::IntToString")
}

std::wstring& CJStringHelper::AppendInt(std::wstring& text, LONG value) {
    text += IntToString(value);
    return text;
}

std::wstring CJStringHelper::ConvertNewlinesTo(std::wstring_view text, std::wstring_view lineBreak) {
    JTRY {
        std::wstring out;
        out.reserve(text.size() + text.size() / 8);
        for (std::size_t i = 0; i < text.size(); ++i) {
            wchar_t c = text[i];
            if (c == L'\r') {
                if (i + 1 < text.size() && text[i + 1] == L'\n') ++i;
                out += lineBreak;
            } else if (c == L'\n') {
                out += lineBreak;
            } else {
                out += c;
            }
        }
        return out;
    }
    JCATCH(L"CJStringHelper::ConvertNewlinesTo")
}

std::wstring CJStringHelper::ExpandEnvironmentVariables(std::wstring_view text) {
    std::wstring source(text);
    // Sized from the system's answer, so a long expansion is never cut short.
    DWORD needed = ExpandEnvironmentStringsW(source.c_str(), nullptr, 0);
    if (needed == 0) return source;
    std::wstring out(needed, L'\0');
    DWORD written = ExpandEnvironmentStringsW(source.c_str(), out.data(), needed);
    if (written == 0 || written > needed) return source;
    out.resize(std::wcslen(out.c_str()));
    return out;
}
