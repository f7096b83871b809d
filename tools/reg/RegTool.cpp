// corvane-reg: the platform registry from the command line, for looking at what the
// system and its components registered and for setting values (the logging
// configuration, say) by hand. Keys are written "HKEY_CURRENT_USER\Software\..." or with
// the abbreviations HKCU, HKLM, HKCR, HKU and HKCC. A failure is one line on stderr. Exit
// code 0 on success, 1 when the registry refuses (a key or value that is not there is
// named as such), 2 on bad usage.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Host.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace {

// Turns a command line into registry calls and the results back into text. Run checks the argument
// count and hands over to one function per command; ParseKey splits the key text into a root
// handle and a subkey path, ParseData turns typed text into bytes for writing, and Format turns
// stored bytes into text for printing. Failures travel as exceptions, which main alone maps to a
// message and an exit code. UsageError is thrown before the first registry call of a command, so
// bad arguments leave the registry unchanged. The commands share no state: each one obtains the
// handle it needs and releases it.
constexpr int kExitOk = 0;
constexpr int kExitRegistryError = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: corvane-reg list KEY\n"
    "       corvane-reg get KEY [NAME]\n"
    "       corvane-reg set KEY NAME TYPE DATA...\n"
    "       corvane-reg delete KEY NAME\n"
    "       corvane-reg delete-key KEY\n"
    "KEY is ROOT\\path with ROOT one of HKEY_LOCAL_MACHINE (HKLM), HKEY_CURRENT_USER (HKCU),\n"
    "HKEY_CLASSES_ROOT (HKCR), HKEY_USERS (HKU), HKEY_CURRENT_CONFIG (HKCC).\n"
    "TYPE is REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ (strings as several arguments or separated\n"
    "by \\0), REG_DWORD or REG_QWORD (decimal or 0x hex), REG_BINARY or REG_NONE (hex bytes).\n"
    "The value NAME \"\" is the key's default value.\n";

// Like RegistryError, this does not derive from std::exception, so main needs a separate handler
// for each.
struct UsageError {
    std::string message;
};

// Carries the raw status as well as the text, because main picks the wording from it and prints
// its number.
struct RegistryError {
    std::string what;
    LSTATUS status;
    const char* notFound;  // what to say when the status is "not found", or null
};

// Returns string literals, so the result stays valid for as long as the caller likes. A status
// without a case gets the general text and can still be told apart by the number main prints.
const char* MessageOf(LSTATUS status) {
    switch (status) {
        case ERROR_FILE_NOT_FOUND:
            return "The system cannot find the file specified.";
        case ERROR_ACCESS_DENIED:
            return "Access is denied.";
        case ERROR_INVALID_HANDLE:
            return "The handle is invalid.";
        case ERROR_OUTOFMEMORY:
        case ERROR_NOT_ENOUGH_MEMORY:
            return "Not enough memory to complete this operation.";
        case ERROR_DISK_FULL:
            return "There is not enough space on the disk.";
        case ERROR_INVALID_PARAMETER:
            return "The parameter is incorrect.";
        case ERROR_BAD_PATHNAME:
            return "The specified path is invalid.";
        case ERROR_BUSY:
            return "The requested resource is in use.";
        case ERROR_MORE_DATA:
            return "More data is available.";
        case ERROR_NO_MORE_ITEMS:
            return "No more data is available.";
        case ERROR_CANTOPEN:
            return "The configuration registry key could not be opened.";
        case ERROR_REGISTRY_CORRUPT:
            return "The configuration registry database is corrupt.";
        case ERROR_REGISTRY_IO_FAILED:
            return "An I/O operation initiated by the registry failed.";
        case ERROR_KEY_DELETED:
            return "Illegal operation attempted on a registry key that has been marked for "
                   "deletion.";
        default:
            return "The registry operation failed.";
    }
}

// RegistryError keeps only a pointer to these texts, so they need static storage to outlive the
// stack unwinding between the throw and the handler in main.
constexpr char kNoSuchKey[] = "no such key";
constexpr char kNoSuchValue[] = "no such value";

// The status argument is evaluated before the throw, so a handle held outside a Key has to be
// closed before Check is called, as Set does. Callers pass notFound only where a missing key or
// value is the likely meaning of the status; without it the general message is used.
void Check(LSTATUS status, const std::string& what, const char* notFound = nullptr) {
    if (status != ERROR_SUCCESS) throw RegistryError{what, status, notFound};
}

struct KeyPath {
    HKEY root;
    std::wstring subKey;  // levels joined by single backslashes, no leading or trailing one
    std::string text;     // as given, for messages
};

// Splits at backslashes and drops empty parts, so leading, trailing and doubled backslashes do no
// harm: "HKCU\\Software\\\\Demo\\" and "HKCU\\Software\\Demo" both give the root HKEY_CURRENT_USER
// and the subkey "Software\\Demo". A root alone gives an empty subkey.
KeyPath ParseKey(const std::string& text) {
    static const struct {
        const wchar_t* name;
        const wchar_t* abbreviation;
        HKEY key;
    } roots[] = {
        {L"HKEY_LOCAL_MACHINE", L"HKLM", HKEY_LOCAL_MACHINE},
        {L"HKEY_CURRENT_USER", L"HKCU", HKEY_CURRENT_USER},
        {L"HKEY_CLASSES_ROOT", L"HKCR", HKEY_CLASSES_ROOT},
        {L"HKEY_USERS", L"HKU", HKEY_USERS},
        {L"HKEY_CURRENT_CONFIG", L"HKCC", HKEY_CURRENT_CONFIG},
    };
    std::wstring wide = platform::FromUtf8(text);
    std::vector<std::wstring> parts;
    std::wstring part;
    // The backslash appended here ends the last part, which would otherwise never be pushed.
    for (wchar_t c : wide + L'\\') {
        if (c != L'\\') {
            part += c;
        } else if (!part.empty()) {
            parts.push_back(part);
            part.clear();
        }
    }
    if (parts.empty()) throw UsageError{"missing key"};
    KeyPath path{nullptr, L"", text};
    for (const auto& root : roots) {
        // Only the root is matched here, without regard to case; the other parts go to the
        // registry as typed.
        if (platform::CompareNoCase(parts[0], root.name) == 0 ||
            platform::CompareNoCase(parts[0], root.abbreviation) == 0)
            path.root = root.key;
    }
    if (!path.root) throw UsageError{"unknown root key \"" + platform::ToUtf8(parts[0]) + "\""};
    // Part 0 is the root, so the subkey starts at part 1 and a separator is due only from part 2
    // on.
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (i > 1) path.subKey += L'\\';
        path.subKey += parts[i];
    }
    return path;
}

// Owns one open key for the length of a scope, so the handle is closed when a later Check throws.
// Copying is disabled because two owners would close the same handle twice.
class Key {
public:
    Key(const KeyPath& path, REGSAM access) {
        // When the open fails, the throw leaves the constructor and the destructor does not run,
        // so no handle is closed that was never opened.
        Check(RegOpenKeyExW(path.root, path.subKey.c_str(), 0, access, &m_key),
              "cannot open " + path.text, kNoSuchKey);
    }
    ~Key() { RegCloseKey(m_key); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY Get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

// A type without a name is shown as its number. REG_DWORD_BIG_ENDIAN and REG_LINK are named here
// for display, but ParseData does not accept them for writing.
std::string TypeName(DWORD type) {
    switch (type) {
        case REG_NONE:
            return "REG_NONE";
        case REG_SZ:
            return "REG_SZ";
        case REG_EXPAND_SZ:
            return "REG_EXPAND_SZ";
        case REG_BINARY:
            return "REG_BINARY";
        case REG_DWORD:
            return "REG_DWORD";
        case REG_DWORD_BIG_ENDIAN:
            return "REG_DWORD_BIG_ENDIAN";
        case REG_LINK:
            return "REG_LINK";
        case REG_MULTI_SZ:
            return "REG_MULTI_SZ";
        case REG_QWORD:
            return "REG_QWORD";
        default:
            return std::to_string(type);
    }
}

// Writes two lowercase digits per byte, high half first and without separators: the bytes 1F and
// A0 become "1fa0", a form ParseHex reads back.
std::string Hex(const std::vector<BYTE>& data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (BYTE b : data) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// The strings of string data, the terminators dropped; false when the data is no text.
bool Strings(DWORD type, const std::vector<BYTE>& data, std::vector<std::wstring>& strings) {
    // A size that is not a whole number of characters cannot be text; Format then falls back to
    // hex.
    if (data.size() % sizeof(wchar_t) != 0) return false;
    std::wstring text(data.size() / sizeof(wchar_t), L'\0');
    // The bytes are copied rather than cast in place because the byte buffer is not an array of
    // wchar_t.
    if (!data.empty()) std::memcpy(text.data(), data.data(), data.size());
    strings.clear();
    if (type != REG_MULTI_SZ) {
        // Stored strings need not be terminated. Without a terminator find gives npos and substr
        // takes the whole text; empty data gives one empty string.
        strings.push_back(text.substr(0, text.find(L'\0')));
        return true;
    }
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(L'\0', start);
        // A last string without its terminator still counts, and start then moves past the end and
        // stops the loop. For "a", "b" and the closing empty string, start runs 0, 2, 4 and the
        // loop breaks at 4.
        if (end == std::wstring::npos) end = text.size();
        if (end == start) break;  // the empty string that ends the list
        strings.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

// The data as text; a list is joined with separator.
std::string Format(DWORD type, const std::vector<BYTE>& data, const char* separator) {
    std::vector<std::wstring> strings;
    if ((type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) &&
        Strings(type, data, strings)) {
        std::string out;
        for (std::size_t i = 0; i < strings.size(); ++i)
            out += (i ? separator : "") + platform::ToUtf8(strings[i]);
        return out;
    }
    if (type == REG_DWORD && data.size() == 4) {
        DWORD value;
        std::memcpy(&value, data.data(), 4);
        return std::to_string(value);
    }
    if (type == REG_QWORD && data.size() == 8) {
        ULONGLONG value;
        std::memcpy(&value, data.data(), 8);
        return std::to_string(value);
    }
    return Hex(data);
}

// Reads decimal, or hex after 0x, and accepts values up to and including max. Signs and spaces are
// rejected as non-digits, and so is a bare "0x", which is too short to count as a prefix and fails
// at the x.
unsigned long long ParseNumber(const std::string& text, unsigned long long max) {
    std::size_t start = 0;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        start = 2;
    }
    if (start == text.size()) throw UsageError{"not a number: \"" + text + "\""};
    unsigned long long value = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        // The 99 is larger than either base, so one comparison rejects both foreign characters and
        // the letters a to f in a decimal number.
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : 99;
        if (digit >= base) throw UsageError{"not a number: \"" + text + "\""};
        // Tests before multiplying, since the product itself could wrap when max is the largest
        // 64-bit value. With max 4294967295, the text 4294967296 reaches value 429496729 and digit
        // 6; (max - 6) / 10 is 429496728, so it is refused, while a last digit of 5 gives
        // 429496729 and passes.
        if (value > (max - static_cast<unsigned>(digit)) / static_cast<unsigned>(base))
            throw UsageError{"number out of range: \"" + text + "\""};
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    }
    return value;
}

std::vector<BYTE> ParseHex(const std::string& text) {
    std::vector<BYTE> bytes;
    // Holds the first digit of a pair until the second arrives; -1 means no digit is waiting.
    // Separators leave it alone, so they may stand anywhere.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ',' || c == ':') continue;
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) throw UsageError{"not hex bytes: \"" + text + "\""};
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<BYTE>(high * 16 + digit));
            high = -1;
        }
    }
    if (high >= 0) throw UsageError{"odd number of hex digits: \"" + text + "\""};
    return bytes;
}

// Copies exactly the characters in the string, so a terminator is written only if the caller has
// appended one as a character.
std::vector<BYTE> WideBytes(const std::wstring& text) {
    std::vector<BYTE> bytes(text.size() * sizeof(wchar_t));
    if (!text.empty()) std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

// The type and bytes that "set" writes.
std::pair<DWORD, std::vector<BYTE>> ParseData(const std::string& typeName,
                                              const std::vector<std::string>& data) {
    // Called only by the types that take one argument, so the count is checked before data[0] is
    // read.
    auto single = [&]() -> const std::string& {
        if (data.size() != 1) throw UsageError{typeName + " takes exactly one DATA argument"};
        return data[0];
    };
    if (typeName == "REG_SZ" || typeName == "REG_EXPAND_SZ") {
        // The terminator is part of the stored data, so it is added to the string's own length
        // here; "ab" is written as three characters.
        std::wstring text = platform::FromUtf8(single()) + L'\0';
        return {typeName == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ, WideBytes(text)};
    }
    if (typeName == "REG_MULTI_SZ") {
        std::wstring list;
        for (const auto& argument : data) {
            std::size_t start = 0;
            for (;;) {
                // Searches for the two typed characters backslash and zero, not for a null
                // character. When there is none, cut is npos and the length passed to substr
                // reaches to the end of the argument.
                std::size_t cut = argument.find("\\0", start);
                std::string piece = argument.substr(start, cut - start);
                // Empty pieces are skipped because an empty string marks the end of a list and
                // would hide what follows it. The arguments a\\0b and c give a, b and c, each
                // terminated, then the closing terminator.
                if (!piece.empty()) list += platform::FromUtf8(piece) + L'\0';
                if (cut == std::string::npos) break;
                start = cut + 2;
            }
        }
        list += L'\0';
        // Without any strings the list holds only the closing terminator, and a second one is
        // added so that even an empty list ends in two.
        if (list.size() == 1) list += L'\0';
        return {REG_MULTI_SZ, WideBytes(list)};
    }
    if (typeName == "REG_DWORD") {
        auto value = static_cast<DWORD>(ParseNumber(single(), 0xFFFFFFFFull));
        std::vector<BYTE> bytes(4);
        std::memcpy(bytes.data(), &value, 4);
        return {REG_DWORD, bytes};
    }
    if (typeName == "REG_QWORD") {
        ULONGLONG value = ParseNumber(single(), ~0ull);
        std::vector<BYTE> bytes(8);
        std::memcpy(bytes.data(), &value, 8);
        return {REG_QWORD, bytes};
    }
    if (typeName == "REG_BINARY" || typeName == "REG_NONE") {
        std::vector<BYTE> bytes;
        for (const auto& argument : data) {
            // Each argument is parsed on its own, so a byte cannot be split across two arguments;
            // "1" followed by "2" fails for an odd digit count.
            auto more = ParseHex(argument);
            bytes.insert(bytes.end(), more.begin(), more.end());
        }
        return {typeName == "REG_BINARY" ? REG_BINARY : REG_NONE, bytes};
    }
    throw UsageError{"unknown value type \"" + typeName + "\""};
}

std::string Quoted(const KeyPath& key, const std::string& name) {
    return key.text + " \"" + name + "\"";
}

// Prints subkeys first, each with a trailing backslash, then one line per value with tabs between
// name, type and data.
void List(const KeyPath& path) {
    Key key(path, KEY_READ);
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // The length is the buffer size going in and the name length coming out, so it is set
        // afresh on each pass. Key names have at most 255 characters, which leaves room for the
        // terminator.
        DWORD length = 256;
        LSTATUS status =
            RegEnumKeyExW(key.Get(), i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        Check(status, "cannot list the subkeys of " + path.text);
        std::printf("%s\\\n", platform::ToUtf8(name).c_str());
    }
    for (DWORD i = 0;; ++i) {
        // Value names can be far longer than key names, up to 16383 characters plus the
        // terminator.
        std::vector<wchar_t> name(16384);
        DWORD length = static_cast<DWORD>(name.size());
        DWORD type = 0, size = 0;
        // Passing no data buffer asks for the size alone; the second call then reads into a buffer
        // of that size.
        LSTATUS status =
            RegEnumValueW(key.Get(), i, name.data(), &length, nullptr, &type, nullptr, &size);
        if (status == ERROR_NO_MORE_ITEMS) break;
        Check(status, "cannot list the values of " + path.text);
        std::vector<BYTE> data(size);
        // The first call replaced length with the length of this name, so the full capacity has to
        // be restored before the name is read again.
        length = static_cast<DWORD>(name.size());
        Check(RegEnumValueW(key.Get(), i, name.data(), &length, nullptr, &type, data.data(), &size),
              "cannot read the values of " + path.text);
        data.resize(size);
        // The default value has an empty name and would otherwise leave the first column blank.
        std::string shown = length ? platform::ToUtf8(name.data()) : "(Default)";
        std::printf("%s\t%s\t%s\n", shown.c_str(), TypeName(type).c_str(),
                    Format(type, data, "\\0").c_str());
    }
}

void Get(const KeyPath& path, const std::string& name) {
    Key key(path, KEY_READ);
    std::wstring wide = platform::FromUtf8(name);
    DWORD type = 0, size = 0;
    // Another process may grow the value between the size query and the read.
    LSTATUS status;
    std::vector<BYTE> data;
    do {
        status = RegQueryValueExW(key.Get(), wide.c_str(), nullptr, &type, nullptr, &size);
        Check(status, "cannot read " + Quoted(path, name), kNoSuchValue);
        data.resize(size);
        status = RegQueryValueExW(key.Get(), wide.c_str(), nullptr, &type, data.data(), &size);
    } while (status == ERROR_MORE_DATA);
    // The loop also ends on errors other than ERROR_MORE_DATA, for instance when the value is
    // deleted between the two calls, so the status of the read needs its own check.
    Check(status, "cannot read " + Quoted(path, name), kNoSuchValue);
    data.resize(size);
    std::printf("%s\n", Format(type, data, "\n").c_str());
}

void Set(const KeyPath& path, const std::string& name, const std::string& typeName,
         const std::vector<std::string>& arguments) {
    // Parsed before the key is created, so a bad type or bad data does not leave a new empty key
    // behind.
    auto [type, data] = ParseData(typeName, arguments);
    HKEY key = nullptr;
    // Opens the key if it exists and otherwise creates it along with missing parents, so "set" has
    // no "no such key" case.
    Check(RegCreateKeyExW(path.root, path.subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_WRITE, nullptr, &key, nullptr),
          "cannot create " + path.text);
    LSTATUS status = RegSetValueExW(key, platform::FromUtf8(name).c_str(), 0, type, data.data(),
                                    static_cast<DWORD>(data.size()));
    // Closed before Check, which may throw.
    RegCloseKey(key);
    Check(status, "cannot write " + Quoted(path, name));
}

void DeleteValue(const KeyPath& path, const std::string& name) {
    Key key(path, KEY_SET_VALUE);
    Check(RegDeleteValueW(key.Get(), platform::FromUtf8(name).c_str()),
          "cannot delete " + Quoted(path, name), kNoSuchValue);
}

void DeleteKey(const KeyPath& path) {
    // RegDeleteTreeW removes everything below the key it is given, so an empty subkey must not get
    // through to act on the root itself.
    if (path.subKey.empty()) throw UsageError{"a root key cannot be deleted"};
    Check(RegDeleteTreeW(path.root, path.subKey.c_str()), "cannot delete " + path.text, kNoSuchKey);
}

int Run(const std::vector<std::string>& args) {
    if (args.empty()) throw UsageError{"missing command"};
    const std::string& command = args[0];
    // The bounds count the arguments after the command, hence the + 1 for the command itself.
    auto expect = [&](std::size_t least, std::size_t most) {
        if (args.size() < least + 1 || args.size() > most + 1)
            throw UsageError{"wrong number of arguments for " + command};
    };
    if (command == "list") {
        expect(1, 1);
        List(ParseKey(args[1]));
    } else if (command == "get") {
        expect(1, 2);
        Get(ParseKey(args[1]), args.size() > 2 ? args[2] : "");
    } else if (command == "set") {
        // The upper bound is one below the largest size_t because expect adds 1; the largest value
        // would wrap to 0 and refuse every call. The lower bound also guarantees that begin() + 4
        // below is at most end(), with no DATA giving an empty vector.
        expect(3, ~std::size_t{0} - 1);
        KeyPath key = ParseKey(args[1]);
        std::vector<std::string> data(args.begin() + 4, args.end());
        Set(key, args[2], args[3], data);
    } else if (command == "delete") {
        expect(2, 2);
        DeleteValue(ParseKey(args[1]), args[2]);
    } else if (command == "delete-key") {
        expect(1, 1);
        DeleteKey(ParseKey(args[1]));
    } else if (command == "help" || command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
    } else {
        throw UsageError{"unknown command \"" + command + "\""};
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return Run(args);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "corvane-reg: %s (corvane-reg --help shows the usage)\n",
                     error.message.c_str());
        return kExitUsage;
    } catch (const RegistryError& error) {
        // Either status can report a missing key, so both select the caller's wording, if it gave
        // one.
        const bool bNotFound =
            error.status == ERROR_FILE_NOT_FOUND || error.status == ERROR_PATH_NOT_FOUND;
        std::fprintf(stderr, "corvane-reg: %s: %s (error %d)\n", error.what.c_str(),
                     bNotFound && error.notFound ? error.notFound : MessageOf(error.status),
                     static_cast<int>(error.status));
        // Other exceptions, such as running out of memory, share this exit code with registry
        // failures.
        return kExitRegistryError;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "corvane-reg: %s\n", error.what());
        return kExitRegistryError;
    }
}
