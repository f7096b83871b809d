// Locale-independent character classes: glibc's tables for the C.UTF-8 locale, reached
// through a locale object of our own so that setlocale in the process changes nothing.
#include "platform/Text.h"

#include <locale.h>
#include <wctype.h>

#include <stdexcept>

namespace platform {
namespace {

locale_t UnicodeLocale() {
    static locale_t locale = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (!l) l = ::newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
        if (!l) throw std::runtime_error("the C.UTF-8 locale is not available");
        return l;
    }();
    return locale;
}

}  // namespace

bool IsAlphaChar(wchar_t c) { return ::iswalpha_l(static_cast<wint_t>(c), UnicodeLocale()); }
bool IsDigitChar(wchar_t c) { return c >= L'0' && c <= L'9'; }
bool IsAlnumChar(wchar_t c) { return IsAlphaChar(c) || IsDigitChar(c); }
bool IsSpaceChar(wchar_t c) { return ::iswspace_l(static_cast<wint_t>(c), UnicodeLocale()); }
bool IsUpperChar(wchar_t c) { return ::iswupper_l(static_cast<wint_t>(c), UnicodeLocale()); }
bool IsLowerChar(wchar_t c) { return ::iswlower_l(static_cast<wint_t>(c), UnicodeLocale()); }
wchar_t ToUpperChar(wchar_t c) {
    return static_cast<wchar_t>(::towupper_l(static_cast<wint_t>(c), UnicodeLocale()));
}
wchar_t ToLowerChar(wchar_t c) {
    return static_cast<wchar_t>(::towlower_l(static_cast<wint_t>(c), UnicodeLocale()));
}

std::wstring ToUpper(std::wstring_view text) {
    std::wstring out(text);
    for (wchar_t& c : out) c = ToUpperChar(c);
    return out;
}

std::wstring ToLower(std::wstring_view text) {
    std::wstring out(text);
    for (wchar_t& c : out) c = ToLowerChar(c);
    return out;
}

std::wstring FoldCase(std::wstring_view text) { return ToLower(text); }

int CompareNoCase(std::wstring_view a, std::wstring_view b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        wchar_t x = ToLowerChar(a[i]), y = ToLowerChar(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace platform
