// printf-style formatting with the Windows meaning, for wide and narrow output.
//
// Conversions d i u o x X c C s S e E f g G a A p %%, flags - + space # 0, width and
// precision (also *), length modifiers h hh l ll L z j t w I I32 I64. As on Windows,
// "%s"/"%c" take wide text in FormatW and narrow text in FormatA, "%S"/"%C" the other kind,
// "%ls"/"%ws" wide and "%hs" narrow. The argument types are seen, so the type decides:
// a std::string under "%s" in FormatW is still converted from UTF-8, a 64-bit value under
// "%d" or "%x" prints all its bits, a pointer under "%x" or "%p" its full address. Integers
// are promoted as through "...": a value narrower than int is an int, and the conversion
// reads the value at its own width (so a DWORD 0xFFFFFFFF under "%d" prints -1 and an int -1
// under "%X" prints FFFFFFFF, as on Windows); "h" and "hh" narrow explicitly as printf does.
// Floating-point output never depends on the process locale.
//
// Never crashes on a wrong call: a missing argument, a text under "%d", a number under
// "%s", an unknown conversion or "%n" print "<?>" and formatting goes on. A null string
// prints "(null)". Precision and width count characters of the output (wchar_t for
// FormatW, bytes for FormatA). Safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform {

// One argument of a format call, seen with its type and erased into a small record. It
// only refers to text it was built from: use it within the full expression of the call.
struct FormatArg {
    enum class Kind : std::uint8_t {
        Integer,
        Floating,
        Pointer,
        WideText,
        NarrowText,
        Unsupported
    };
    enum class CharKind : std::uint8_t { None, Narrow, Wide };

    Kind kind = Kind::Unsupported;
    CharKind charKind = CharKind::None;  // a char or wchar_t typed integer
    bool isSigned = false;               // integers: the promoted type is signed
    std::uint8_t width = 0;              // integers: bytes of the promoted type (4 or 8)
    bool textIsPointer = false;          // texts given as a pointer (so "%p" can show it)
    std::uint64_t bits = 0;              // integers (sign-extended) and pointers
    double real = 0;                     // floating point
    const void* text = nullptr;          // texts: first character, null for a null pointer
    std::size_t length = 0;              // texts: characters, npos when terminated

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    template <class T>
    static FormatArg From(const T& value);

private:
    template <class I>
    static FormatArg Int(I value, CharKind charKind);
    static FormatArg Text(Kind kind, const void* text, std::size_t length, bool isPointer) {
        FormatArg a;
        a.kind = kind;
        a.text = text;
        a.length = length;
        a.textIsPointer = isPointer;
        return a;
    }
};

// Formats with an argument list packed by MakeFormatArgs (or by hand).
std::wstring FormatArgs(const wchar_t* format, std::span<const FormatArg> args);
std::string FormatArgsA(const char* format, std::span<const FormatArg> args);

// Packs arguments for FormatArgs: for front ends (a logger) that forward their pack.
template <class... Args>
std::array<FormatArg, sizeof...(Args)> MakeFormatArgs(const Args&... args) {
    return {FormatArg::From(args)...};
}

template <class... Args>
std::wstring FormatW(const wchar_t* format, const Args&... args) {
    const auto packed = MakeFormatArgs(args...);
    return FormatArgs(format, packed);
}

// Narrow output (UTF-8 for wide arguments), with the narrow printf meaning of "%s"/"%S".
template <class... Args>
std::string FormatA(const char* format, const Args&... args) {
    const auto packed = MakeFormatArgs(args...);
    return FormatArgsA(format, packed);
}

// ---- implementation of the argument record ---------------------------------------------

template <class I>
FormatArg FormatArg::Int(I value, CharKind charKind) {
    FormatArg a;
    a.kind = Kind::Integer;
    a.charKind = charKind;
    if constexpr (sizeof(I) < sizeof(int)) {
        a.isSigned = true;
        a.width = sizeof(int);
        a.bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<int>(value)));
    } else {
        a.isSigned = std::is_signed_v<I>;
        a.width = sizeof(I);
        if constexpr (std::is_signed_v<I>)
            a.bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
        else
            a.bits = static_cast<std::uint64_t>(value);
    }
    return a;
}

template <class T>
FormatArg FormatArg::From(const T& value) {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_array_v<D>) {
        using E = std::remove_cv_t<std::remove_extent_t<D>>;
        if constexpr (std::is_same_v<E, wchar_t>)
            return Text(Kind::WideText, value, npos, true);
        else if constexpr (std::is_same_v<E, char>)
            return Text(Kind::NarrowText, value, npos, true);
        else
            return From(static_cast<const E*>(value));
    } else if constexpr (std::is_same_v<D, bool>) {
        return Int(static_cast<int>(value), CharKind::None);
    } else if constexpr (std::is_enum_v<D>) {
        return Int(static_cast<std::underlying_type_t<D>>(value), CharKind::None);
    } else if constexpr (std::is_integral_v<D>) {
        if constexpr (sizeof(D) > 8) {
            return FormatArg{};
        } else {
            constexpr CharKind ck = std::is_same_v<D, char> || std::is_same_v<D, char8_t>
                                        ? CharKind::Narrow
                                    : std::is_same_v<D, wchar_t> || std::is_same_v<D, char16_t> ||
                                            std::is_same_v<D, char32_t>
                                        ? CharKind::Wide
                                        : CharKind::None;
            return Int(value, ck);
        }
    } else if constexpr (std::is_floating_point_v<D>) {
        FormatArg a;
        a.kind = Kind::Floating;
        a.real = static_cast<double>(value);
        return a;
    } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
        FormatArg a;
        a.kind = Kind::Pointer;
        return a;
    } else if constexpr (std::is_pointer_v<D>) {
        using P = std::remove_cv_t<std::remove_pointer_t<D>>;
        if constexpr (std::is_same_v<P, wchar_t>) {
            return Text(Kind::WideText, value, npos, true);
        } else if constexpr (std::is_same_v<P, char>) {
            return Text(Kind::NarrowText, value, npos, true);
        } else if constexpr (std::is_function_v<P>) {
            return FormatArg{};
        } else {
            FormatArg a;
            a.kind = Kind::Pointer;
            a.bits = reinterpret_cast<std::uintptr_t>(value);
            return a;
        }
    } else if constexpr (std::is_convertible_v<const D&, std::wstring_view>) {
        std::wstring_view v = value;
        return Text(Kind::WideText, v.data(), v.size(), false);
    } else if constexpr (std::is_convertible_v<const D&, const wchar_t*>) {
        // String classes that hand out their buffer (a BSTR wrapper).
        return Text(Kind::WideText, static_cast<const wchar_t*>(value), npos, true);
    } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
        std::string_view v = value;
        return Text(Kind::NarrowText, v.data(), v.size(), false);
    } else if constexpr (std::is_convertible_v<const D&, const char*>) {
        return Text(Kind::NarrowText, static_cast<const char*>(value), npos, true);
    } else {
        return FormatArg{};
    }
}

}  // namespace platform
