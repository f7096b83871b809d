// The registrar of the ATL-style class library: parses a registration script into a
// tree of keys and values (replacements applied, data converted) and only then walks
// the tree against the registry, so that a script with an error anywhere writes
// nothing. Registration creates what the tree names; unregistration walks it bottom-up
// and removes what the script owns, keeping NoRemove keys and keys that other writers
// have put subkeys under.
#include "atl/Registrar.h"

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "atl/ComPtr.h"
#include "platform/Com.h"
#include "platform/Error.h"
#include "platform/Host.h"
#include "platform/Module.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace {

// How a key's prefix word in the script changes what happens to it. Registering empties a
// ForceRemove key before writing it and removes a Delete key outright. Unregistering removes a
// ForceRemove key with everything under it, leaves a NoRemove key standing and passes over a
// Delete key.
enum class KeyFlag { None, NoRemove, ForceRemove, Delete };

// One value, already converted to the bytes the registry stores, so the walk that writes it cannot
// meet a conversion error.
struct ScriptValue {
    std::wstring name;  // empty: the key's default value
    DWORD type = REG_SZ;
    std::vector<BYTE> data;
};

struct ScriptKey {
    KeyFlag flag = KeyFlag::None;
    std::wstring name;
    std::optional<ScriptValue> defaultValue;
    std::vector<ScriptValue> values;
    // A vector may hold the type it is a member of while that type is still incomplete; an
    // optional or a plain member could not.
    std::vector<ScriptKey> subkeys;
};

// The body stands for the root key itself, so its name and flag stay unset; only its values and
// subkeys are used.
struct ScriptRoot {
    HKEY hkey;
    ScriptKey body;
};

// Carries the script line beside the message. The message is UTF-8, since ReportScriptError
// converts it back from that.
struct ScriptError : std::runtime_error {
    ScriptError(int line, const std::string& what) : std::runtime_error(what), line(line) {}
    int line;
};

enum class TokenKind { Word, Quoted, LeftBrace, RightBrace, Equals, End };

struct Token {
    TokenKind kind;
    std::wstring text;
    int line;
};

bool IsBlank(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' || c == L'\f';
}

using Replacements = std::vector<std::pair<std::wstring, std::wstring>>;

// Splits the script into tokens and applies replacements to each word or quoted string once its
// end is known. It keeps a view of the text and a reference to the replacements, so both must
// outlive it; the tokens own their text.
class Tokenizer {
public:
    Tokenizer(std::wstring_view text, const Replacements& replacements)
        : m_text(text), m_replacements(replacements) {}

    // The list always ends with one End token, which Parser relies on to stay inside the vector.
    std::vector<Token> Run() {
        std::vector<Token> tokens;
        for (;;) {
            Token t = Next();
            bool end = t.kind == TokenKind::End;
            tokens.push_back(std::move(t));
            if (end) return tokens;
        }
    }

private:
    Token Next() {
        while (m_pos < m_text.size() && IsBlank(m_text[m_pos])) Advance();
        if (m_pos >= m_text.size()) return {TokenKind::End, L"", m_line};
        // Taken before reading, because a quoted string may run over several lines and an error
        // should name the line where it starts.
        int line = m_line;
        wchar_t c = m_text[m_pos];
        if (c == L'\'') return {TokenKind::Quoted, Replace(ReadQuoted(), line), line};
        if (c == L'=') {
            Advance();
            return {TokenKind::Equals, L"=", line};
        }
        if ((c == L'{' || c == L'}') && EndsBrace(m_pos + 1)) {
            Advance();
            return {c == L'{' ? TokenKind::LeftBrace : TokenKind::RightBrace, std::wstring(1, c),
                    line};
        }
        // A word ends at blank space, '=' or a quote, so a=s'x' gives four tokens. Braces do not
        // end it, which keeps the closing brace of a bare {1916FD5E-...} in the name. The first
        // character is none of the enders, so at least one is consumed and Run moves forward.
        std::wstring word;
        while (m_pos < m_text.size() && !IsBlank(m_text[m_pos]) && m_text[m_pos] != L'=' &&
               m_text[m_pos] != L'\'') {
            word += m_text[m_pos];
            Advance();
        }
        // Replacing after the word has been cut out means that a replacement holding spaces,
        // quotes or braces still yields a single token.
        return {TokenKind::Word, Replace(word, line), line};
    }

    // A brace stands alone when blank space, another brace, a quote or the end follows;
    // otherwise it begins a bare name such as {1916FD5E-...}.
    bool EndsBrace(size_t next) const {
        if (next >= m_text.size()) return true;
        wchar_t c = m_text[next];
        return IsBlank(c) || c == L'{' || c == L'}' || c == L'\'';
    }

    // Returns the text between the quotes, where a doubled quote stands for one: 'it''s' gives
    // it's. Line breaks inside are kept.
    std::wstring ReadQuoted() {
        int line = m_line;
        Advance();  // the opening quote
        std::wstring text;
        for (;;) {
            // Names the line of the opening quote; the end of the script, where the gap is
            // noticed, says little about the cause.
            if (m_pos >= m_text.size()) throw ScriptError(line, "unterminated quoted string");
            wchar_t c = m_text[m_pos];
            Advance();
            if (c == L'\'') {
                if (m_pos < m_text.size() && m_text[m_pos] == L'\'') {
                    text += L'\'';
                    Advance();
                    continue;
                }
                return text;
            }
            text += c;
        }
    }

    // Copies the text, putting the matching replacement where %name% stands and a percent sign
    // where %% stands, so 100%% becomes 100%. An unknown name is an error and is not left in
    // place.
    std::wstring Replace(const std::wstring& text, int line) const {
        std::wstring out;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] != L'%') {
                out += text[i];
                continue;
            }
            size_t close = text.find(L'%', i + 1);
            if (close == std::wstring::npos)
                throw ScriptError(line,
                                  "a '%' without its closing '%' (write %% for a percent sign)");
            if (close == i + 1) {
                out += L'%';
            } else {
                std::wstring_view name(text.data() + i + 1, close - i - 1);
                const std::wstring* value = Lookup(name);
                if (value == nullptr)
                    throw ScriptError(line, "no replacement for %" + platform::ToUtf8(name) + "%");
                // The value is appended as it is and not scanned again, so a path that contains
                // '%' needs no escaping.
                out += *value;
            }
            // Resumes after the closing '%', since the loop's increment steps over it.
            i = close;
        }
        return out;
    }

    // Searches from the newest entry back, without regard to case, so a key added twice yields its
    // later item. The pointer is good only while the list is unchanged.
    const std::wstring* Lookup(std::wstring_view name) const {
        for (auto it = m_replacements.rbegin(); it != m_replacements.rend(); ++it)
            if (platform::CompareNoCase(it->first, name) == 0) return &it->second;
        return nullptr;
    }

    // The one place that moves the position, which keeps the line count in step with it.
    void Advance() {
        if (m_text[m_pos] == L'\n') ++m_line;
        ++m_pos;
    }

    std::wstring_view m_text;
    // A reference, not a copy: the list must not change or go away while the tokenizer runs.
    const Replacements& m_replacements;
    size_t m_pos = 0;
    int m_line = 1;
};

// Matches bare words only. A key whose name is val, Delete or another keyword can therefore still
// be written by putting it in quotes.
bool Is(const Token& t, std::wstring_view keyword) {
    return t.kind == TokenKind::Word && platform::CompareNoCase(t.text, keyword) == 0;
}

// Accepts the short and the long spelling in either case; an unknown name gives no value, which
// the parser turns into an error with its line.
std::optional<HKEY> RootKey(std::wstring_view name) {
    struct Root {
        const wchar_t* shortName;
        const wchar_t* longName;
        HKEY hkey;
    };
    static const Root roots[] = {
        {L"HKCR", L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
        {L"HKCU", L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {L"HKLM", L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {L"HKU", L"HKEY_USERS", HKEY_USERS},
        {L"HKCC", L"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
    };
    for (const Root& r : roots)
        if (platform::CompareNoCase(name, r.shortName) == 0 ||
            platform::CompareNoCase(name, r.longName) == 0)
            return r.hkey;
    return std::nullopt;
}

// Gives 0 to 15, or -1 for a character that is no hexadecimal digit. ParseNumber uses it for
// decimal too and checks the result against the base.
int HexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// Appends the text and one terminating null, so that the stored size counts the terminator as
// string values require. Sizes go by sizeof(wchar_t), whatever its width.
void AppendWide(std::vector<BYTE>& data, std::wstring_view text) {
    size_t at = data.size();
    data.resize(at + (text.size() + 1) * sizeof(wchar_t));
    std::memcpy(data.data() + at, text.data(), text.size() * sizeof(wchar_t));
    std::memset(data.data() + at + text.size() * sizeof(wchar_t), 0, sizeof(wchar_t));
}

// Reads a decimal or 0x number with an optional minus sign and blanks around it. Accepted values
// run from -0x80000000 to 0xFFFFFFFF; negative ones are stored in two's complement.
DWORD ParseNumber(const std::wstring& text, int line) {
    std::wstring_view s(text);
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    bool negative = !s.empty() && s.front() == L'-';
    if (negative) s.remove_prefix(1);
    unsigned base = 10;
    // Needs at least one character after the prefix. A bare 0x stays decimal and then fails on the
    // x.
    if (s.size() > 2 && s[0] == L'0' && (s[1] == L'x' || s[1] == L'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty()) throw ScriptError(line, "a d value needs a number");
    unsigned long long value = 0;
    for (wchar_t c : s) {
        int digit = HexValue(c);
        // The base test is what rejects 12a: a counts as 10, which is not below 10.
        if (digit < 0 || static_cast<unsigned>(digit) >= base)
            throw ScriptError(line, "'" + platform::ToUtf8(text) + "' is not a number");
        value = value * base + static_cast<unsigned>(digit);
        // Tested after each digit, so the value before the next step is at most 32 bits wide and
        // the 64-bit product cannot overflow, however long the text is.
        if (value > 0xFFFFFFFFull) throw ScriptError(line, "a d value must fit in 32 bits");
    }
    if (negative) {
        if (value > 0x80000000ull) throw ScriptError(line, "a d value must fit in 32 bits");
        // For -1 this gives 0x100000000 - 1 = 0xFFFFFFFF. The mask matters for -0, where the
        // difference is 0x100000000 and has to become 0.
        value = (0x100000000ull - value) & 0xFFFFFFFFull;
    }
    return static_cast<DWORD>(value);
}

// Converts a type letter and its data token into registry type and bytes. An empty name makes it
// the key's default value. Errors in the letter carry the type token's line and errors in the data
// that of the data token.
ScriptValue MakeValue(std::wstring name, const Token& type, const Token& data) {
    ScriptValue v;
    v.name = std::move(name);
    if (type.kind != TokenKind::Word || type.text.size() != 1)
        throw ScriptError(type.line, "expected a value type (s, d, b or m) after '='");
    switch (platform::ToLowerChar(type.text[0])) {
        case L's':
            v.type = REG_SZ;
            AppendWide(v.data, data.text);
            break;
        case L'd': {
            v.type = REG_DWORD;
            DWORD n = ParseNumber(data.text, data.line);
            // The number is stored in the machine's own byte order, as copied from memory.
            v.data.resize(sizeof n);
            std::memcpy(v.data.data(), &n, sizeof n);
            break;
        }
        case L'b': {
            v.type = REG_BINARY;
            // Holds the first digit of a pair until the second arrives; -1 means none is waiting.
            // Blanks are skipped even within a pair, so "0A f f" gives the bytes 0A and FF.
            int high = -1;
            for (wchar_t c : data.text) {
                if (IsBlank(c)) continue;
                int digit = HexValue(c);
                if (digit < 0) throw ScriptError(data.line, "a b value takes hexadecimal digits");
                if (high < 0) {
                    high = digit;
                } else {
                    v.data.push_back(static_cast<BYTE>(high * 16 + digit));
                    high = -1;
                }
            }
            // A digit left waiting means an odd count. Padding it would be a guess, so the script
            // is refused.
            if (high >= 0) throw ScriptError(data.line, "a b value needs pairs of digits");
            break;
        }
        // The strings are separated by the two characters backslash and zero. The data a\0b
        // becomes a, null, b, null, and then the final null that closes the list.
        case L'm': {
            v.type = REG_MULTI_SZ;
            std::wstring_view rest(data.text);
            for (;;) {
                size_t cut = rest.find(L"\\0");
                AppendWide(v.data, rest.substr(0, cut));
                // With no separator left, find gives npos and the substr above has already taken
                // the whole rest.
                if (cut == std::wstring_view::npos) break;
                rest.remove_prefix(cut + 2);
            }
            // An empty string appended here is just the extra null that ends a multi-string.
            AppendWide(v.data, L"");
            break;
        }
        default:
            throw ScriptError(type.line,
                              "unknown value type '" + platform::ToUtf8(type.text) + "'");
    }
    return v;
}

// How deep keys may nest below a root key. Real scripts stay within a handful of levels;
// the bound keeps a hostile or broken script from exhausting the stack of the parser and
// of the walks over the tree, which recurse once per level.
constexpr int kMaxKeyDepth = 128;

// Recursive descent over the token list: Run reads root keys, ParseBody the contents of a brace
// pair, and ParseKey one key, calling ParseBody again for its own braces. An error leaves by
// exception, so a tree is returned only when the whole script was read.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : m_tokens(std::move(tokens)) {}

    // Roots are kept in script order, and the same root may appear more than once. An empty script
    // gives an empty list, which Run of the registrar treats as success.
    std::vector<ScriptRoot> Run() {
        std::vector<ScriptRoot> roots;
        while (Peek().kind != TokenKind::End) {
            const Token& name = Take();
            std::optional<HKEY> hkey;
            if (name.kind == TokenKind::Word) hkey = RootKey(name.text);
            if (!hkey)
                throw ScriptError(name.line,
                                  "expected a root key (HKCR, HKCU, HKLM, HKU, HKCC), not '" +
                                      platform::ToUtf8(name.text) + "'");
            Expect(TokenKind::LeftBrace, "'{' after the root key");
            ScriptRoot root{*hkey, {}};
            // The root counts as depth 0, so the keys directly below it are at depth 1.
            ParseBody(root.body, 0);
            roots.push_back(std::move(root));
        }
        return roots;
    }

private:
    // Values and keys up to and including the closing brace.
    void ParseBody(ScriptKey& key, int depth) {
        for (;;) {
            const Token& t = Peek();
            if (t.kind == TokenKind::RightBrace) {
                Take();
                return;
            }
            // Without this test an unclosed body would go on into ParseKey, whose message would
            // speak of a key name and not of the missing brace.
            if (t.kind == TokenKind::End) throw ScriptError(t.line, "missing '}'");
            // Everything in a body that is not introduced by a bare val is read as a key.
            if (Is(t, L"val")) {
                Take();
                std::wstring name = TakeName("a value name after 'val'");
                Expect(TokenKind::Equals, "'=' after the value name");
                const Token& type = Take();
                // The reference to the type token stays valid across this call because taking a
                // token only moves an index; the vector is not changed after construction.
                const Token& data = TakeData();
                key.values.push_back(MakeValue(std::move(name), type, data));
                continue;
            }
            key.subkeys.push_back(ParseKey(depth + 1));
        }
    }

    // Reads an optional flag word, the name, an optional default value after '=' and an optional
    // body, in that order. A key without braces is complete as it stands.
    ScriptKey ParseKey(int depth) {
        ScriptKey key;
        const Token& first = Peek();
        // Depth 128 is still accepted and 129 is refused, before the key is read any further.
        if (depth > kMaxKeyDepth)
            throw ScriptError(first.line, "keys nested deeper than " +
                                              std::to_string(kMaxKeyDepth) + " levels");
        if (Is(first, L"NoRemove"))
            key.flag = KeyFlag::NoRemove;
        else if (Is(first, L"ForceRemove"))
            key.flag = KeyFlag::ForceRemove;
        else if (Is(first, L"Delete"))
            key.flag = KeyFlag::Delete;
        // Consumed only when it was a flag; otherwise the same token is the key's name.
        if (key.flag != KeyFlag::None) Take();
        key.name = TakeName("a key name");
        if (Peek().kind == TokenKind::Equals) {
            Take();
            const Token& type = Take();
            const Token& data = TakeData();
            key.defaultValue = MakeValue(L"", type, data);
        }
        if (Peek().kind == TokenKind::LeftBrace) {
            Take();
            ParseBody(key, depth);
        }
        return key;
    }

    // Takes a word or quoted string as a name. Emptiness is tested after replacement, so a
    // replacement with an empty item is caught here too; an empty value name would otherwise mean
    // the default value.
    std::wstring TakeName(const char* what) {
        const Token& t = Take();
        if (t.kind != TokenKind::Word && t.kind != TokenKind::Quoted)
            throw ScriptError(t.line, std::string("expected ") + what);
        if (t.text.empty())
            throw ScriptError(t.line, std::string("empty name where ") + what + " belongs");
        return t.text;
    }

    const Token& TakeData() {
        const Token& t = Take();
        if (t.kind != TokenKind::Quoted && t.kind != TokenKind::Word)
            throw ScriptError(t.line, "expected the value's data in quotes");
        return t;
    }

    void Expect(TokenKind kind, const char* what) {
        const Token& t = Take();
        if (t.kind != kind) throw ScriptError(t.line, std::string("expected ") + what);
    }

    const Token& Peek() const { return m_tokens[m_pos]; }
    // The End token is returned but not passed, so Peek and Take stay in range even when an error
    // is found at the end of the script.
    const Token& Take() {
        const Token& t = m_tokens[m_pos];
        if (t.kind != TokenKind::End) ++m_pos;
        return t;
    }

    std::vector<Token> m_tokens;
    size_t m_pos = 0;
};

HRESULT FromStatus(LSTATUS status) {
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<ULONG>(status));
}

// What is not there needs no removal, so the deleting functions count these two codes as success.
bool Missing(LSTATUS status) {
    return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND;
}

// Removes a key with everything below it. The second call takes the key itself if the first has
// left it; if it is already gone, or never existed, the result is still success.
HRESULT DeleteTree(HKEY parent, const std::wstring& name) {
    LSTATUS status = ::RegDeleteTreeW(parent, name.c_str());
    if (status != ERROR_SUCCESS && !Missing(status)) return FromStatus(status);
    status = ::RegDeleteKeyW(parent, name.c_str());
    if (status != ERROR_SUCCESS && !Missing(status)) return FromStatus(status);
    return S_OK;
}

HRESULT SetValue(HKEY key, const ScriptValue& v) {
    // A null name addresses the key's default value. The size comes from the converted bytes and
    // so includes the terminators of strings.
    return FromStatus(::RegSetValueExW(key, v.name.empty() ? nullptr : v.name.c_str(), 0, v.type,
                                       v.data.data(), static_cast<DWORD>(v.data.size())));
}

HRESULT RegisterBody(HKEY key, const ScriptKey& body);

// Writes one key and, through RegisterBody, all below it. An existing key is opened and keeps
// values the script does not name, unless ForceRemove has cleared it first.
HRESULT RegisterKey(HKEY parent, const ScriptKey& key) {
    if (key.flag == KeyFlag::Delete) return DeleteTree(parent, key.name);
    if (key.flag == KeyFlag::ForceRemove) {
        HRESULT hr = DeleteTree(parent, key.name);
        if (FAILED(hr)) return hr;
    }
    HKEY h = nullptr;
    HRESULT hr =
        FromStatus(::RegCreateKeyExW(parent, key.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_ALL_ACCESS, nullptr, &h, nullptr));
    if (FAILED(hr)) return hr;
    // Each step runs only if the one before succeeded, and no return stands between here and the
    // close, so the handle is released on failure as well.
    if (key.defaultValue) hr = SetValue(h, *key.defaultValue);
    if (SUCCEEDED(hr)) hr = RegisterBody(h, key);
    ::RegCloseKey(h);
    return hr;
}

// Values go in before subkeys, and both in script order. The first failure ends the walk and is
// handed up unchanged through each level.
HRESULT RegisterBody(HKEY key, const ScriptKey& body) {
    for (const ScriptValue& v : body.values) {
        HRESULT hr = SetValue(key, v);
        if (FAILED(hr)) return hr;
    }
    for (const ScriptKey& sub : body.subkeys) {
        HRESULT hr = RegisterKey(key, sub);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// Handles the subkeys of an open key, not the key itself, so the predefined root keys and values
// written straight into them are left as they are.
HRESULT UnregisterBody(HKEY key, const ScriptKey& body) {
    for (const ScriptKey& sub : body.subkeys) {
        if (sub.flag == KeyFlag::Delete) continue;
        if (sub.flag == KeyFlag::ForceRemove) {
            // ForceRemove claims the whole tree, so subkeys added by others go too and the count
            // further down is not consulted.
            HRESULT hr = DeleteTree(key, sub.name);
            if (FAILED(hr)) return hr;
            continue;
        }
        HKEY h = nullptr;
        LSTATUS status = ::RegOpenKeyExW(key, sub.name.c_str(), 0, KEY_ALL_ACCESS, &h);
        // The key is gone already, and everything the script put below it with it; unregistering
        // twice therefore succeeds.
        if (Missing(status)) continue;
        if (status != ERROR_SUCCESS) return FromStatus(status);
        // The children go first, so that the count taken next shows only what was kept: NoRemove
        // keys or subkeys the script does not name.
        HRESULT hr = UnregisterBody(h, sub);
        DWORD subkeys = 0;
        if (SUCCEEDED(hr))
            hr = FromStatus(::RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, &subkeys, nullptr,
                                               nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr));
        // Say the script names A with child B. If B was removed and nothing else is there, the
        // count is 0 and A goes; if another program added C, the count is 1 and A stays.
        bool keep = sub.flag == KeyFlag::NoRemove || subkeys > 0;
        if (SUCCEEDED(hr) && keep) {
            // A key that stays loses the values named with val. One that goes needs no such loop,
            // because deleting a key takes its values along.
            for (const ScriptValue& v : sub.values) {
                status = ::RegDeleteValueW(h, v.name.c_str());
                if (status != ERROR_SUCCESS && !Missing(status)) {
                    hr = FromStatus(status);
                    break;
                }
            }
        }
        ::RegCloseKey(h);
        // Has to come before the deletion: after a failure the count may still be 0 and keep
        // false, and the key would be removed on the strength of a count that was not obtained.
        if (FAILED(hr)) return hr;
        if (!keep) {
            status = ::RegDeleteKeyW(key, sub.name.c_str());
            if (status != ERROR_SUCCESS && !Missing(status)) return FromStatus(status);
        }
    }
    return S_OK;
}

// Leaves the message, with its line number, as the calling thread's COM error object, to go with
// the DISP_E_EXCEPTION that Run returns. If the object cannot be made, the caller still has that
// code.
void ReportScriptError(const ScriptError& e) {
    std::wstring text = L"Registration script error at line " + std::to_wstring(e.line) + L": " +
                        platform::FromUtf8(e.what());
    CComPtr<ICreateErrorInfo> info;
    if (FAILED(::CreateErrorInfo(&info)) || !info) return;
    info->SetDescription(text.data());
    info->SetSource(const_cast<LPOLESTR>(L"Registrar"));
    CComPtr<IErrorInfo> error;
    if (SUCCEEDED(info->QueryInterface(&error))) ::SetErrorInfo(0, error);
}

// The script's bytes as text: UTF-8 (the ANSI code page here), with or without its
// byte-order mark, or UTF-16 little-endian with its mark.
std::wstring DecodeScript(const BYTE* bytes, size_t size) {
    if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        std::wstring text;
        // Reads whole two-byte units from behind the mark; a single odd byte at the end is
        // ignored.
        for (size_t i = 2; i + 1 < size; i += 2) {
            wchar_t unit = static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8));
            // A surrogate pair is joined into one wchar_t. D83D DE00 gives 0x10000 + (0x3D << 10)
            // + 0x200 = 0x1F600. A half without its partner is kept as it is.
            if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < size) {
                wchar_t low = static_cast<wchar_t>(bytes[i + 2] | (bytes[i + 3] << 8));
                if (low >= 0xDC00 && low < 0xE000) {
                    text +=
                        static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                    i += 2;
                    continue;
                }
            }
            text += unit;
        }
        return text;
    }
    if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        bytes += 3;
        size -= 3;
    }
    std::string_view utf8(reinterpret_cast<const char*>(bytes), size);
    // The text ends at the first null byte, so padding after the script in the resource does not
    // reach the tokenizer.
    if (size_t nul = utf8.find('\0'); nul != std::string_view::npos) utf8 = utf8.substr(0, nul);
    return platform::FromUtf8(utf8);
}

}  // namespace

CRegObject::CRegObject() = default;
CRegObject::~CRegObject() = default;

// Null is refused because a string cannot be built from it. A key may be added again; Lookup then
// finds the newer item.
HRESULT CRegObject::AddReplacement(LPCOLESTR key, LPCOLESTR item) {
    if (key == nullptr || item == nullptr) return E_INVALIDARG;
    try {
        m_replacements.emplace_back(key, item);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CRegObject::ClearReplacements() {
    m_replacements.clear();
    return S_OK;
}

HRESULT CRegObject::StringRegister(LPCOLESTR bstrData) {
    return Run(bstrData, true);
}
// Goes through the same parse as registration, so it needs the same replacements: key names may
// contain them, and an unknown one fails the call.
HRESULT CRegObject::StringUnregister(LPCOLESTR bstrData) {
    return Run(bstrData, false);
}

HRESULT CRegObject::ResourceRegister(HMODULE hModule, UINT nID, LPCOLESTR szType) {
    return RunResource(hModule, nID, szType, true);
}
HRESULT CRegObject::ResourceUnregister(HMODULE hModule, UINT nID, LPCOLESTR szType) {
    return RunResource(hModule, nID, szType, false);
}

// Finds and decodes the script resource, then hands it to Run. The locked bytes belong to the
// module and are not freed here.
HRESULT CRegObject::RunResource(HMODULE hModule, UINT nID, LPCOLESTR szType, bool bRegister) {
    HRSRC found = ::FindResourceW(hModule, MAKEINTRESOURCEW(nID), szType);
    if (found == nullptr) {
        DWORD error = ::GetLastError();
        // A last error of 0 would convert to S_OK and pass a missing resource off as success,
        // hence the fixed code.
        return error ? HRESULT_FROM_WIN32(error)
                     : HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);
    }
    HGLOBAL loaded = ::LoadResource(hModule, found);
    const BYTE* bytes = loaded ? static_cast<const BYTE*>(::LockResource(loaded)) : nullptr;
    if (bytes == nullptr) return HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND);
    try {
        std::wstring script = DecodeScript(bytes, ::SizeofResource(hModule, found));
        return Run(script.c_str(), bRegister);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Turns script text into registry changes and exceptions into result codes, so parse errors do not
// cross the COM boundary.
HRESULT CRegObject::Run(LPCOLESTR script, bool bRegister) {
    if (script == nullptr) return E_INVALIDARG;
    std::vector<ScriptRoot> roots;
    try {
        // The whole script is parsed before the first registry call. The temporaries may go at the
        // end of this statement because the tree owns copies of all its text.
        roots = Parser(Tokenizer(script, m_replacements).Run()).Run();
    } catch (const ScriptError& e) {
        ReportScriptError(e);
        return DISP_E_EXCEPTION;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    try {
        for (const ScriptRoot& root : roots) {
            HRESULT hr = bRegister ? RegisterBody(root.hkey, root.body)
                                   : UnregisterBody(root.hkey, root.body);
            if (FAILED(hr)) return hr;
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

namespace platform::atl {

HRESULT UpdateRegistryFromResource(HMODULE hModule, UINT nResID, BOOL bRegister,
                                   const std::vector<std::pair<std::wstring, std::wstring>>& common,
                                   const _ATL_REGMAP_ENTRY* pMapEntries) {
    std::vector<wchar_t> path(4096);
    DWORD n = ::GetModuleFileNameW(hModule, path.data(), static_cast<DWORD>(path.size()));
    // A result as large as the buffer means that the path was cut short, and a truncated path must
    // not be registered.
    if (n == 0 || n >= path.size()) {
        DWORD error = ::GetLastError();
        return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
    CRegObject registrar;
    // A DLL's path goes in unquoted under both names.
    HRESULT hr = registrar.AddReplacement(L"Module", path.data());
    if (SUCCEEDED(hr)) hr = registrar.AddReplacement(L"Module_Raw", path.data());
    for (const auto& [key, item] : common)
        if (SUCCEEDED(hr)) hr = registrar.AddReplacement(key.c_str(), item.c_str());
    // The map ends at the entry with a null key, and the map itself may be null. Its entries are
    // added last, so they win over the common ones and over Module when names coincide.
    for (const _ATL_REGMAP_ENTRY* e = pMapEntries; e && e->szKey && SUCCEEDED(hr); ++e)
        hr = registrar.AddReplacement(e->szKey, e->szData);
    if (FAILED(hr)) return hr;
    return bRegister ? registrar.ResourceRegister(hModule, nResID, L"REGISTRY")
                     : registrar.ResourceUnregister(hModule, nResID, L"REGISTRY");
}

}  // namespace platform::atl
