// The one formatting engine behind FormatW and FormatA. It is compiled once per output
// character type and walks the format string itself, reading each argument from the typed
// records the header built, so that no argument is ever read with the wrong type: a
// mismatch is visible here and prints a marker instead of reading garbage. Numbers are
// written by hand; floating point goes through snprintf under the "C" locale of the calling
// thread so that a setlocale elsewhere in the process cannot change the decimal point.
#include "platform/Format.h"

#include <locale.h>

#include <cstdio>
#include <string>

#include "platform/Host.h"

namespace platform {
namespace {

// Stands in the output for a conversion that cannot be carried out: an unknown letter, "%n", a
// missing argument, or one of a kind the conversion does not take.
constexpr std::string_view kMarker = "<?>";

// One parsed conversion. ParseSpec leaves conversion at 0 when it meets a letter it does not know,
// and Run tests for that before calling Convert.
struct Spec {
    bool left = false, plus = false, space = false, alternate = false, zero = false;
    int width = 0;
    int precision = -1;                            // -1: none given
    bool lengthShort = false, lengthChar = false;  // h, hh
    bool lengthWide = false;                       // l, w (for c and s)
    char conversion = 0;
};

// Created on the first call and kept for the life of the process, so threads can share it;
// initialization of a function-local static is thread-safe.
locale_t ClassicLocale() {
    static locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

// Formats one string and is then done: Run appends to m_out and moves m_next without resetting
// either, so a second format needs a new engine. The argument records are borrowed through the
// span and must outlive it.
template <class CharT>
class Engine {
public:
    using String = std::basic_string<CharT>;
    static constexpr bool kWide = std::is_same_v<CharT, wchar_t>;

    Engine(std::span<const FormatArg> args) : m_args(args) {}

    // Copies plain characters and hands each conversion first to ParseSpec, then to Convert. A
    // null format gives an empty string.
    String Run(const CharT* format) {
        if (!format) return m_out;
        for (const CharT* p = format; *p;) {
            if (*p != CharT('%')) {
                m_out += *p++;
                continue;
            }
            ++p;
            if (*p == CharT('%')) {
                m_out += CharT('%');
                ++p;
                continue;
            }
            Spec spec;
            p = ParseSpec(p, spec);
            // An unknown conversion takes no value argument, so the following conversions still
            // meet their own. For "100%" the character here is the terminator, which must not be
            // skipped or the loop would read past the end of the format.
            if (!spec.conversion) {
                AppendAscii(kMarker);
                if (*p) ++p;  // skip the unknown conversion character
                continue;
            }
            Convert(spec);
        }
        return m_out;
    }

private:
    // Hands out the arguments in order. Once they run out it returns null on every call, which the
    // conversions turn into a marker.
    const FormatArg* Next() { return m_next < m_args.size() ? &m_args[m_next++] : nullptr; }

    // Reads a '*' width or precision; false when the argument is missing or no integer.
    bool StarValue(int& value) {
        // The argument is used up even when it is no integer, and value is then left as the caller
        // set it.
        const FormatArg* a = Next();
        if (!a || a->kind != FormatArg::Kind::Integer) return false;
        // Widens by the recorded width and signedness: 4-byte bits FFFFFFFB are -5 when signed,
        // but 4294967291 when unsigned, which the clamp below turns into 1000000.
        std::int64_t v = a->width == 4 && a->isSigned ? static_cast<std::int32_t>(a->bits)
                         : a->width == 4 ? static_cast<std::int64_t>(std::uint32_t(a->bits))
                                         : static_cast<std::int64_t>(a->bits);
        if (v > 1000000) v = 1000000;  // no width worth a gigabyte of blanks
        // With both limits in place the value fits an int, and ParseSpec can negate a negative
        // width without overflow.
        if (v < -1000000) v = -1000000;
        value = static_cast<int>(v);
        return true;
    }

    // Reads flags, width, precision, length and conversion letter in that order, and returns the
    // position after the letter, or at the character it did not recognize. Star arguments are
    // taken here, before Convert takes the value, so "%*.*f" uses up width, precision and value in
    // the order they were passed.
    const CharT* ParseSpec(const CharT* p, Spec& spec) {
        for (;; ++p) {
            if (*p == CharT('-'))
                spec.left = true;
            else if (*p == CharT('+'))
                spec.plus = true;
            else if (*p == CharT(' '))
                spec.space = true;
            else if (*p == CharT('#'))
                spec.alternate = true;
            else if (*p == CharT('0'))
                spec.zero = true;
            else
                break;
        }
        if (*p == CharT('*')) {
            ++p;
            int w = 0;
            if (!StarValue(w)) m_badStar = true;
            // A negative star width means left alignment: -8 acts like "%-8".
            if (w < 0) {
                spec.left = true;
                w = -w;
            }
            spec.width = w;
        } else {
            spec.width = ReadNumber(p);
        }
        if (*p == CharT('.')) {
            ++p;
            if (*p == CharT('*')) {
                ++p;
                int prec = -1;
                if (!StarValue(prec)) m_badStar = true;
                // A negative star precision counts as none given, unlike 0, which is a real
                // precision.
                spec.precision = prec < 0 ? -1 : prec;
            } else {
                // A point without digits yields precision 0, since ReadNumber returns 0 when it
                // finds none.
                spec.precision = ReadNumber(p);
            }
        }
        // Length modifiers: only h and hh change a value (the type is known); l and w
        // choose wide text for a plain integer under %c.
        if (*p == CharT('h')) {
            ++p;
            if (*p == CharT('h')) {
                ++p;
                spec.lengthChar = true;
            } else {
                spec.lengthShort = true;
            }
        } else if (*p == CharT('l')) {
            ++p;
            // A double l sets nothing: it marks a 64-bit integer, and the argument record already
            // holds the width.
            if (*p == CharT('l'))
                ++p;
            else
                spec.lengthWide = true;
        } else if (*p == CharT('w')) {
            ++p;
            spec.lengthWide = true;
        } else if (*p == CharT('L') || *p == CharT('z') || *p == CharT('j') || *p == CharT('t')) {
            ++p;
        } else if (*p == CharT('I')) {
            ++p;
            if (p[0] == CharT('6') && p[1] == CharT('4'))
                p += 2;
            else if (p[0] == CharT('3') && p[1] == CharT('2'))
                p += 2;
        }
        switch (*p) {
            case 'd':
            case 'i':
            case 'u':
            case 'o':
            case 'x':
            case 'X':
            case 'c':
            case 'C':
            case 's':
            case 'S':
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
            case 'p':
            case 'n':
                // Only the ASCII letters listed above get here, so narrowing a wide character to
                // char loses nothing.
                spec.conversion = static_cast<char>(*p++);
                break;
            default:
                break;
        }
        return p;
    }

    // Advances the caller's position past the digits. Growth stops once n reaches 1000000, so the
    // largest result is 9999999 and no int overflows; the remaining digits are still skipped, or
    // they would be taken for the conversion letter.
    static int ReadNumber(const CharT*& p) {
        int n = 0;
        while (*p >= CharT('0') && *p <= CharT('9')) {
            if (n < 1000000) n = n * 10 + static_cast<int>(*p - CharT('0'));
            ++p;
        }
        return n;
    }

    void AppendAscii(std::string_view s) {
        // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended into a
        // wrong wide character.
        for (char c : s) m_out += static_cast<CharT>(static_cast<unsigned char>(c));
    }

    void Marker() { AppendAscii(kMarker); }

    // Pads a finished field to the width; zeros go after the sign or prefix.
    void Field(const String& prefix, const String& body, const Spec& spec, bool zeroPad) {
        std::size_t len = prefix.size() + body.size();
        // The comparison comes before the subtraction because the sizes are unsigned and would
        // wrap for a body longer than the width. Lengths count output units, so in the narrow
        // engine a two-byte UTF-8 character uses up two columns of the width.
        std::size_t pad = spec.width > 0 && std::size_t(spec.width) > len ? spec.width - len : 0;
        if (spec.left) {
            m_out += prefix;
            m_out += body;
            m_out.append(pad, CharT(' '));
        } else if (zeroPad) {
            // Prefix "-" and body "42" at width 6 give "-00042".
            m_out += prefix;
            m_out.append(pad, CharT('0'));
            m_out += body;
        } else {
            m_out.append(pad, CharT(' '));
            m_out += prefix;
            m_out += body;
        }
    }

    static String Widen(std::string_view s) {
        String out;
        for (char c : s) out += static_cast<CharT>(static_cast<unsigned char>(c));
        return out;
    }

    void Convert(const Spec& spec) {
        if (m_badStar) {
            // Cleared so that the failure of one star spoils this conversion and not the next.
            m_badStar = false;
            Next();  // the value of the broken conversion, so later ones stay in step
            Marker();
            return;
        }
        switch (spec.conversion) {
            case 'd':
            case 'i':
            case 'u':
            case 'o':
            case 'x':
            case 'X':
                return Integer(spec);
            case 'p':
                return Pointer(spec);
            case 'c':
            case 'C':
                return Character(spec);
            case 's':
            case 'S':
                return Text(spec);
            case 'n':
                // Takes the argument to keep the later ones in step, but writes nothing through
                // it.
                Next();
                return Marker();
            default:
                // Only the letters e, f, g and a, in either case, are left by now, as Run has
                // already dealt with a conversion of 0.
                return Floating(spec);
        }
    }

    // Builds sign or base prefix and digits separately, so that Field can put zeros between them.
    // A pointer argument is accepted too and treated as an 8-byte value.
    void Integer(const Spec& spec) {
        const FormatArg* a = Next();
        if (!a || (a->kind != FormatArg::Kind::Integer && a->kind != FormatArg::Kind::Pointer))
            return Marker();
        char conv = spec.conversion;
        bool isSignedConv = conv == 'd' || conv == 'i';
        unsigned width = a->kind == FormatArg::Kind::Pointer ? 8 : a->width;
        bool negative = false;
        std::uint64_t magnitude;
        if (isSignedConv) {
            // h and hh cut the value to 16 or 8 bits before it is sign-extended: 70000 under "%hd"
            // prints 4464, and 300 under "%hhd" prints 44.
            std::int64_t v = spec.lengthChar    ? static_cast<std::int8_t>(a->bits)
                             : spec.lengthShort ? static_cast<std::int16_t>(a->bits)
                             : width == 4       ? static_cast<std::int32_t>(a->bits)
                                                : static_cast<std::int64_t>(a->bits);
            negative = v < 0;
            // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose
            // positive counterpart does not fit a signed integer.
            magnitude =
                negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        } else {
            // Cutting to the argument's own width makes a 4-byte -1 print as ffffffff under "%x",
            // whatever the upper half of bits holds.
            magnitude = spec.lengthChar    ? static_cast<std::uint8_t>(a->bits)
                        : spec.lengthShort ? static_cast<std::uint16_t>(a->bits)
                        : width == 4       ? static_cast<std::uint32_t>(a->bits)
                                           : a->bits;
        }
        unsigned base = conv == 'o' ? 8 : (conv == 'x' || conv == 'X') ? 16 : 10;
        std::string digits = Digits(magnitude, base, conv == 'X');
        // Zero with an explicit precision of 0 prints no digits at all. A larger precision is a
        // minimum digit count that excludes the sign: -42 under "%.5d" becomes "-00042".
        if (spec.precision == 0 && magnitude == 0) digits.clear();
        if (spec.precision > 0 && digits.size() < std::size_t(spec.precision))
            digits.insert(0, spec.precision - digits.size(), '0');
        std::string prefix;
        if (isSignedConv) {
            if (negative)
                prefix = "-";
            else if (spec.plus)
                prefix = "+";
            else if (spec.space)
                prefix = " ";
        }
        if (spec.alternate && magnitude != 0 && base == 16) prefix += conv == 'X' ? "0X" : "0x";
        // The octal form needs one leading zero and adds it only when precision has not supplied
        // it: 8 gives "010" under "%#o" and "0010" under "%#.4o". Testing for empty digits lets
        // "%#.0o" print "0" for zero.
        if (spec.alternate && base == 8 && (digits.empty() || digits[0] != '0'))
            digits.insert(digits.begin(), '0');
        // An explicit precision or left alignment switches zero padding off, so 5 under "%08.3d"
        // is five blanks followed by "005".
        Field(Widen(prefix), Widen(digits), spec, spec.zero && !spec.left && spec.precision < 0);
    }

    // Collects the digits lowest first and returns them reversed. The loop body runs at least
    // once, so 0 gives "0"; the longest result, a 64-bit value in octal, has 22 digits and fits
    // the buffer.
    static std::string Digits(std::uint64_t v, unsigned base, bool upper) {
        const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        char buf[24];
        int n = 0;
        do {
            buf[n++] = set[v % base];
            v /= base;
        } while (v);
        return std::string(std::string_view(buf, n).rbegin(), std::string_view(buf, n).rend());
    }

    // Windows form: the address in upper-case hexadecimal, padded to the pointer's width.
    void Pointer(const Spec& spec) {
        const FormatArg* a = Next();
        if (!a) return Marker();
        std::uint64_t value;
        // A 4-byte integer is zero-extended, so -1 prints as FFFFFFFF behind leading zeros. Text
        // prints its address only if the record says it was passed as a pointer; other text gets
        // the marker.
        if (a->kind == FormatArg::Kind::Pointer || a->kind == FormatArg::Kind::Integer)
            value = a->kind == FormatArg::Kind::Integer && a->width == 4
                        ? static_cast<std::uint32_t>(a->bits)
                        : a->bits;
        else if ((a->kind == FormatArg::Kind::WideText || a->kind == FormatArg::Kind::NarrowText) &&
                 a->textIsPointer)
            value = reinterpret_cast<std::uintptr_t>(a->text);
        else
            return Marker();
        std::string digits = Digits(value, 16, true);
        digits.insert(0, sizeof(void*) * 2 - digits.size(), '0');
        // Precision and the zero flag have no effect here; a width beyond the address is filled
        // with blanks.
        Field(String(), Widen(digits), spec, false);
    }

    // Adds one character given by code point (wide) or byte (narrow).
    void PutWide(String& s, char32_t c) {
        if constexpr (kWide) {
            s += static_cast<wchar_t>(c);
        } else {
            // One wide character can become several bytes, so the body of a narrow "%c" may be
            // longer than one unit.
            s += ToUtf8(std::wstring(1, static_cast<wchar_t>(c)));
        }
    }
    void PutNarrow(String& s, unsigned char b) {
        // A lone byte of 0x80 or more has no certain meaning as a wide character and becomes
        // U+FFFD. The narrow engine copies it unchanged, so a UTF-8 sequence printed byte by byte
        // stays whole.
        if constexpr (kWide)
            s += b < 0x80 ? static_cast<wchar_t>(b) : static_cast<wchar_t>(0xFFFD);
        else
            s += static_cast<char>(b);
    }

    // Whether a plain integer under %c, or the format's default, means narrow text.
    bool WantsNarrow(const Spec& spec) const {
        // The lower-case letter means the engine's own character type and the upper-case one the
        // other: "%C" is narrow in the wide engine and wide in the narrow one. A length modifier
        // overrides the letter.
        bool upper = spec.conversion == 'C' || spec.conversion == 'S';
        bool narrow = kWide ? upper : !upper;
        if (spec.lengthShort || spec.lengthChar) narrow = true;
        if (spec.lengthWide) narrow = false;
        return narrow;
    }

    void Character(const Spec& spec) {
        const FormatArg* a = Next();
        if (!a || a->kind != FormatArg::Kind::Integer) return Marker();
        // A character type known from the record wins over the format; only a plain integer is
        // decided by letter and modifier.
        bool narrow = a->charKind == FormatArg::CharKind::Narrow ||
                      (a->charKind == FormatArg::CharKind::None && WantsNarrow(spec));
        String body;
        if (narrow)
            PutNarrow(body, static_cast<unsigned char>(a->bits));
        else
            PutWide(body, static_cast<char32_t>(static_cast<std::uint32_t>(a->bits)));
        Field(String(), body, spec, spec.zero && !spec.left);
    }

    // The record, not the letter or a length modifier, decides whether the text is wide or narrow,
    // so "%s" and "%S" give the same result here.
    void Text(const Spec& spec) {
        const FormatArg* a = Next();
        if (!a) return Marker();
        String body;
        bool fromWide = false;
        // A null can arrive as a pointer record with zero bits or as a text record without text.
        // Any other pointer gets the marker, since its target is not known to be text.
        bool isNull =
            (a->kind == FormatArg::Kind::Pointer && a->bits == 0) ||
            ((a->kind == FormatArg::Kind::WideText || a->kind == FormatArg::Kind::NarrowText) &&
             !a->text);
        if (isNull) {
            body = Widen("(null)");
        } else if (a->kind == FormatArg::Kind::WideText) {
            auto* w = static_cast<const wchar_t*>(a->text);
            // Without a recorded length the text is scanned for its terminator before precision is
            // applied, so it must be terminated even when precision asks for fewer characters. The
            // narrow case below works the same way.
            std::wstring_view v = a->length == FormatArg::npos ? std::wstring_view(w)
                                                               : std::wstring_view(w, a->length);
            // Shortening before the conversion avoids encoding a long text of which only the start
            // is wanted.
            if (spec.precision >= 0 && v.size() > std::size_t(spec.precision))
                v = v.substr(0, spec.precision);
            if constexpr (kWide)
                body.assign(v);
            else
                body = ToUtf8(v);
            fromWide = true;
        } else if (a->kind == FormatArg::Kind::NarrowText) {
            auto* n = static_cast<const char*>(a->text);
            std::string_view v =
                a->length == FormatArg::npos ? std::string_view(n) : std::string_view(n, a->length);
            if constexpr (kWide)
                body = FromUtf8(v);
            else
                body.assign(v);
        } else {
            return Marker();
        }
        // Precision counts output units, which are bytes in the narrow engine. Wide "aé" under
        // "%.2s" encodes to 61 C3 A9; the cut at 2 would split the last character, so it moves
        // back to 1 and leaves "a". Narrow text from the caller is cut at exactly the given byte.
        // "(null)" is shortened as well.
        if (spec.precision >= 0 && body.size() > std::size_t(spec.precision)) {
            std::size_t cut = spec.precision;
            // Never leave half a UTF-8 sequence of text that we encoded ourselves.
            if constexpr (!kWide)
                if (fromWide)
                    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
            body.resize(cut);
        }
        Field(String(), body, spec, spec.zero && !spec.left);
    }

    // Rebuilds a narrow format from the parsed fields and lets snprintf do the padding, so Field
    // is not involved. An integer argument is converted to double according to its width and
    // signedness rather than rejected.
    void Floating(const Spec& spec) {
        const FormatArg* a = Next();
        double value;
        if (a && a->kind == FormatArg::Kind::Floating) {
            value = a->real;
        } else if (a && a->kind == FormatArg::Kind::Integer) {
            value = a->isSigned
                        ? static_cast<double>(a->width == 4 ? std::int64_t(std::int32_t(a->bits))
                                                            : std::int64_t(a->bits))
                        : static_cast<double>(a->width == 4 ? std::uint32_t(a->bits) : a->bits);
        } else {
            return Marker();
        }
        std::string f = "%";
        if (spec.left) f += '-';
        if (spec.plus) f += '+';
        if (spec.space) f += ' ';
        if (spec.alternate) f += '#';
        if (spec.zero) f += '0';
        if (spec.width > 0) f += std::to_string(spec.width);
        if (spec.precision >= 0) {
            f += '.';
            f += std::to_string(spec.precision);
        }
        // Length modifiers are left out because the value passed is a plain double: "%-8.2Lf"
        // becomes "%-8.2f".
        f += spec.conversion;
        // Switches the locale of this thread only. Both snprintf calls must run before it is
        // restored, or the measured length might not match the text written.
        locale_t previous = ::uselocale(ClassicLocale());
        // The first call only measures. The second writes into a string of that length, with its
        // terminator landing on the string's own. A negative result leaves the text empty, and
        // nothing is appended.
        int n = std::snprintf(nullptr, 0, f.c_str(), value);
        std::string text(n > 0 ? n : 0, '\0');
        if (n > 0) std::snprintf(text.data(), text.size() + 1, f.c_str(), value);
        ::uselocale(previous);
        AppendAscii(text);
    }

    std::span<const FormatArg> m_args;
    // Index of the next unused argument, shared by star values and conversions.
    std::size_t m_next = 0;
    // Set by ParseSpec when a star has no usable integer; Convert then prints the marker instead
    // of a field with a wrong width.
    bool m_badStar = false;
    String m_out;
};

}  // namespace

std::wstring FormatArgs(const wchar_t* format, std::span<const FormatArg> args) {
    return Engine<wchar_t>(args).Run(format);
}

// Wide text arguments come out as UTF-8, while narrow ones are copied byte for byte.
std::string FormatArgsA(const char* format, std::span<const FormatArg> args) {
    return Engine<char>(args).Run(format);
}

}  // namespace platform
