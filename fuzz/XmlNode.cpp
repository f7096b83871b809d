// The XML model. Input: one byte of read options, one escape character choice, then the
// text. Any text reads with any options without a crash, an error is one of the parse
// error kinds at a position inside the text, and what the writer makes of the tree reads
// back (with the default options) as the same tree; written with line breaks and read
// back trimmed, it gives what the plain form gives read back trimmed.
#include <cwchar>
#include <string>

#include "FuzzSupport.h"
#include "common/XmlNode.h"

namespace {

// The reader's rule: in an element with children, white space alone is layout, not text.
// A tree left by a failed parse may still hold it.
std::wstring Text(const XmlNode& node) {
    if (node.ChildCount() && node.value.find_first_not_of(L" \t\n\v\f\r") == std::wstring::npos)
        return {};
    return node.value;
}

bool SameTree(const XmlNode& a, const XmlNode& b, std::string& where) {
    if (a.name != b.name || Text(a) != Text(b) || a.type != b.type) {
        where = "node '" + fuzz::Utf8(a.name) + "' = '" + fuzz::Utf8(a.value) + "' / '" +
                fuzz::Utf8(b.name) + "' = '" + fuzz::Utf8(b.value) + "'";
        return false;
    }
    if (a.Attributes().size() != b.Attributes().size()) {
        where = "attributes of '" + fuzz::Utf8(a.name) + "'";
        return false;
    }
    for (std::size_t i = 0; i < a.Attributes().size(); ++i)
        if (a.Attributes()[i]->name != b.Attributes()[i]->name ||
            a.Attributes()[i]->value != b.Attributes()[i]->value) {
            where = "attribute '" + fuzz::Utf8(a.Attributes()[i]->name) + "' of '" +
                    fuzz::Utf8(a.name) + "'";
            return false;
        }
    auto ac = a.Children(), bc = b.Children();
    if (ac.size() != bc.size()) {
        where = "children of '" + fuzz::Utf8(a.name) + "'";
        return false;
    }
    for (std::size_t i = 0; i < ac.size(); ++i)
        if (ac[i]->parent != &a || bc[i]->parent != &b || !SameTree(*ac[i], *bc[i], where))
            return false;
    return true;
}

// Reads text with options; checks what the parser reports about its own run.
void Read(XmlNode& node, const std::wstring& text, XmlReadOptions& options) {
    const wchar_t* begin = text.c_str();
    const wchar_t* end = begin + text.size();
    const wchar_t* rest = node.Load(begin, options);
    FUZZ_CHECK(!rest || (rest >= begin && rest < end), "Load returned a position outside the text");
    if (options.bError) {
        FUZZ_CHECK(options.nErrorKind >= EXmlParseError_NotClosed &&
                       options.nErrorKind <= EXmlParseError_TooDeep,
                   "error kind %d", options.nErrorKind);
        FUZZ_CHECK(options.pErrorPosition >= begin && options.pErrorPosition <= end,
                   "error position outside the text");
        FUZZ_CHECK(!rest, "an error and a position to go on from");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Choices in(data, size);
    std::uint8_t flags = in.Byte();
    std::uint8_t escape = in.Byte();
    std::wstring text = fuzz::WideOf(in.Data(), in.Size());
    text.resize(std::wcslen(text.c_str()));  // Load reads a zero-terminated text

    XmlReadOptions options;
    options.bTrim = flags & 1;
    options.bDecode = flags & 2;
    options.bForceParse = flags & 4;
    if (flags & 8) options.pEntities = nullptr;
    // Escapes change how names read and the writer has none: the round trip is for
    // text read without one.
    options.chEscape = flags & 16 ? (escape % 2 ? L'\\' : wchar_t(escape)) : 0;
    XmlNode tree;
    Read(tree, text, options);

    XmlWriteOptions writeOptions;
    writeOptions.bLineBreaks = flags & 32;
    writeOptions.bEncode = flags & 64;
    writeOptions.chQuote = flags & 128 ? L'\'' : L'"';
    std::wstring any = tree.GetXML(writeOptions);  // every write option, for the sanitizers
    if (tree.name.empty() || options.chEscape) return 0;

    XmlWriteOptions plain;
    plain.bLineBreaks = false;
    std::wstring written = tree.GetXML(plain);
    XmlReadOptions defaults;
    XmlNode again;
    Read(again, written, defaults);
    std::string where;
    FUZZ_CHECK(!defaults.bError, "'%s' reads back with error %d: %s", fuzz::Utf8(written).c_str(),
               defaults.nErrorKind, fuzz::Utf8(defaults.strError).c_str());
    FUZZ_CHECK(SameTree(tree, again, where), "'%s' reads back otherwise: %s",
               fuzz::Utf8(written).c_str(), where.c_str());
    // What the reader made writes and reads back to itself, character for character.
    std::wstring rewritten = again.GetXML(plain);
    XmlReadOptions defaults2;
    XmlNode third;
    Read(third, rewritten, defaults2);
    FUZZ_CHECK(third.GetXML(plain) == rewritten, "writing is not stable: '%s'",
               fuzz::Utf8(rewritten).c_str());

    XmlWriteOptions broken;
    broken.bLineBreaks = true;
    broken.chQuote = writeOptions.chQuote;
    XmlReadOptions trimmed, trimmedPlain;
    trimmed.bTrim = trimmedPlain.bTrim = true;
    XmlNode fromBroken, fromPlain;
    Read(fromBroken, tree.GetXML(broken), trimmed);
    Read(fromPlain, written, trimmedPlain);
    FUZZ_CHECK(SameTree(fromBroken, fromPlain, where), "line breaks read back otherwise: %s",
               where.c_str());
    return 0;
}
