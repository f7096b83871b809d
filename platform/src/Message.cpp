// FormatMessageW and FormatMessageA over the platform's message table. Both share one wide
// core: the narrow entry converts its source text to wide, tells the core that "!s!" means
// narrow text, and converts the result back to UTF-8 (the ANSI code page here). Inserts
// are formatted by the platform's printf engine with an argument record built from the
// insert's own format, which is the only type information FormatMessage callers give.
#include "platform/Message.h"

#include <cstring>
#include <string>
#include <vector>

#include "MessageTable.h"
#include "platform/Error.h"
#include "platform/Format.h"
#include "platform/Host.h"

namespace {

struct Inserts {
    bool ignore = false;
    bool narrowDefault = false;  // FormatMessageA: "!s!" is a narrow string
    const DWORD_PTR* values = nullptr;
    std::size_t count = 0;
};

bool LanguageServed(DWORD languageId) {
    DWORD primary = languageId & 0x3FF;
    return primary == LANG_NEUTRAL || primary == 0x09 /* English */ ||
           primary == 0x7F /* invariant */;
}

// The argument record for one insert value, read the way its printf format says.
platform::FormatArg InsertArg(const std::wstring& spec, DWORD_PTR value, bool narrowDefault) {
    using platform::FormatArg;
    wchar_t conversion = spec.empty() ? L's' : spec.back();
    bool has64 = spec.find(L"I64") != std::wstring::npos || spec.find(L"ll") != std::wstring::npos;
    bool hasWide = spec.find(L'l') != std::wstring::npos || spec.find(L'w') != std::wstring::npos;
    bool hasNarrow = spec.find(L'h') != std::wstring::npos;
    switch (conversion) {
        case L's':
        case L'S': {
            bool narrow = (conversion == L's') == narrowDefault;
            if (hasNarrow) narrow = true;
            if (hasWide) narrow = false;
            return narrow ? FormatArg::From(reinterpret_cast<const char*>(value))
                          : FormatArg::From(reinterpret_cast<const wchar_t*>(value));
        }
        case L'c':
        case L'C': {
            bool narrow = (conversion == L'c') == narrowDefault;
            if (hasNarrow) narrow = true;
            if (hasWide) narrow = false;
            return narrow ? FormatArg::From(static_cast<char>(value))
                          : FormatArg::From(static_cast<wchar_t>(value));
        }
        case L'd':
        case L'i':
            return has64 ? FormatArg::From(static_cast<std::int64_t>(value))
                         : FormatArg::From(static_cast<std::int32_t>(value));
        case L'u':
        case L'o':
        case L'x':
        case L'X':
            return has64 ? FormatArg::From(static_cast<std::uint64_t>(value))
                         : FormatArg::From(static_cast<std::uint32_t>(value));
        case L'p':
            return FormatArg::From(reinterpret_cast<const void*>(value));
        default:
            return FormatArg{};  // FormatMessage has no floating-point inserts
    }
}

// Expands escapes and inserts. False (with the last error set) when inserts are asked for
// but no values were given.
bool Expand(const std::wstring& text, const Inserts& inserts, bool lineBreaksAreSpaces,
            std::wstring& out) {
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        wchar_t c = text[i];
        if (lineBreaksAreSpaces && (c == L'\r' || c == L'\n')) {
            // A regular line break of the message text: one blank, however it is written.
            i += (c == L'\r' && i + 1 < n && text[i + 1] == L'\n') ? 2 : 1;
            out += L' ';
            continue;
        }
        if (c != L'%') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= n) {
            ++i;
            continue;
        }
        wchar_t e = text[i + 1];
        if (e == L'0') return true;  // end of the message, without its final line break
        if (e >= L'1' && e <= L'9') {
            std::size_t j = i + 2;
            unsigned number = e - L'0';
            if (j < n && text[j] >= L'0' && text[j] <= L'9')
                number = number * 10 + (text[j++] - L'0');
            std::wstring spec;
            if (j < n && text[j] == L'!') {
                std::size_t close = text.find(L'!', j + 1);
                if (close != std::wstring::npos) {
                    spec = text.substr(j + 1, close - j - 1);
                    j = close + 1;
                }
            }
            if (inserts.ignore) {
                out.append(text, i, j - i);
            } else if (!inserts.values) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return false;
            } else if (number > inserts.count || spec.find(L'*') != std::wstring::npos) {
                out += L"<?>";
            } else {
                platform::FormatArg arg =
                    InsertArg(spec, inserts.values[number - 1], inserts.narrowDefault);
                std::wstring format = L"%" + (spec.empty() ? std::wstring(L"s") : spec);
                out += platform::FormatArgs(format.c_str(),
                                            std::span<const platform::FormatArg>(&arg, 1));
            }
            i = j;
            continue;
        }
        switch (e) {
            case L'n':
                out += L"\r\n";
                break;
            case L'r':
                out += L'\r';
                break;
            case L't':
                out += L'\t';
                break;
            default:
                out += e;
                break;  // %% %. %! and "% " stand for the character itself
        }
        i += 2;
    }
    return true;
}

// The highest insert number in a text, for reading values out of a va_list.
unsigned HighestInsert(const std::wstring& text) {
    unsigned highest = 0;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != L'%') continue;
        wchar_t e = text[i + 1];
        if (e >= L'1' && e <= L'9') {
            unsigned number = e - L'0';
            if (i + 2 < text.size() && text[i + 2] >= L'0' && text[i + 2] <= L'9')
                number = number * 10 + (text[i + 2] - L'0');
            highest = std::max(highest, number);
        }
        ++i;  // the escaped character is no opener ("%%1" is "%1" as text)
    }
    return highest;
}

// Breaks lines longer than width at blanks (runs of blanks become one); hard line breaks
// stay, and a word longer than the width stays whole on a line of its own.
std::wstring Wrap(const std::wstring& text, std::size_t width) {
    std::wstring out;
    std::size_t column = 0;
    bool blank = false;
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, L"\r\n") == 0) {
            out += L"\r\n";
            column = 0;
            blank = false;
            i += 2;
        } else if (text[i] == L' ') {
            blank = column > 0;
            ++i;
        } else {
            std::size_t end = i;
            while (end < text.size() && text[end] != L' ' && text.compare(end, 2, L"\r\n") != 0)
                ++end;
            std::size_t length = end - i;
            if (column > 0 && column + (blank ? 1 : 0) + length > width) {
                out += L"\r\n";
                column = 0;
            } else if (blank) {
                out += L' ';
                ++column;
            }
            blank = false;
            out.append(text, i, length);
            column += length;
            i = end;
        }
    }
    if (blank) out += L' ';
    return out;
}

// The whole message, or false with the last error set.
bool Compose(DWORD flags, const std::wstring* sourceText, DWORD messageId, DWORD languageId,
             va_list* arguments, bool narrow, std::wstring& result) {
    std::wstring text;
    if (flags & FORMAT_MESSAGE_FROM_STRING) {
        if (!sourceText) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        text = *sourceText;
    } else if (flags & (FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE)) {
        if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM)) {
            SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);  // no module carries a message table
            return false;
        }
        if (!LanguageServed(languageId)) {
            SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
            return false;
        }
        // A code without a text fails as on Windows: callers have fallback texts of their
        // own ("IDispatch error #n", "Unknown error 0x...") that depend on it.
        const wchar_t* found = platform::detail::SystemMessageText(messageId);
        if (!found) {
            SetLastError(ERROR_MR_MID_NOT_FOUND);
            return false;
        }
        text = found;
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }

    Inserts inserts;
    inserts.ignore = (flags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0;
    inserts.narrowDefault = narrow;
    std::vector<DWORD_PTR> fromList;
    if (!inserts.ignore && arguments) {
        if (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) {
            inserts.values = reinterpret_cast<const DWORD_PTR*>(arguments);
            inserts.count = 99;
        } else {
            unsigned highest = HighestInsert(text);
            va_list copy;
            va_copy(copy, *arguments);
            for (unsigned k = 0; k < highest; ++k) fromList.push_back(va_arg(copy, DWORD_PTR));
            va_end(copy);
            inserts.values = fromList.data();
            inserts.count = fromList.size();
        }
    }
    DWORD width = flags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
    std::wstring expanded;
    if (!Expand(text, inserts, width != 0, expanded)) return false;
    result =
        width != 0 && width != FORMAT_MESSAGE_MAX_WIDTH_MASK ? Wrap(expanded, width) : expanded;
    return true;
}

template <class CharT>
DWORD Deliver(const std::basic_string<CharT>& message, DWORD flags, CharT* buffer, DWORD size) {
    if (!buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::size_t needed = message.size() + 1;
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        std::size_t count = std::max<std::size_t>(needed, size);
        auto* block = static_cast<CharT*>(LocalAlloc(LMEM_FIXED, count * sizeof(CharT)));
        if (!block) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(block, message.c_str(), needed * sizeof(CharT));
        *reinterpret_cast<CharT**>(buffer) = block;
    } else {
        if (needed > size) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(buffer, message.c_str(), needed * sizeof(CharT));
    }
    return static_cast<DWORD>(message.size());
}

}  // namespace

DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                     LPWSTR lpBuffer, DWORD nSize, va_list* Arguments) {
    std::wstring source;
    if ((dwFlags & FORMAT_MESSAGE_FROM_STRING) && lpSource) source = static_cast<LPCWSTR>(lpSource);
    std::wstring message;
    if (!Compose(dwFlags, lpSource ? &source : nullptr, dwMessageId, dwLanguageId, Arguments, false,
                 message))
        return 0;
    return Deliver(message, dwFlags, lpBuffer, nSize);
}

DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                     LPSTR lpBuffer, DWORD nSize, va_list* Arguments) {
    std::wstring source;
    if ((dwFlags & FORMAT_MESSAGE_FROM_STRING) && lpSource)
        source = platform::FromUtf8(static_cast<LPCSTR>(lpSource));
    std::wstring message;
    if (!Compose(dwFlags, lpSource ? &source : nullptr, dwMessageId, dwLanguageId, Arguments, true,
                 message))
        return 0;
    return Deliver(platform::ToUtf8(message), dwFlags, lpBuffer, nSize);
}
