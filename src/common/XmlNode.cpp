// The element tree, its writer and its parser. The parser is deliberately lenient (it
// reads the error chains of other components and older releases as they were written)
// and works on positions in one zero-terminated text; only its nesting depth is bounded.
#include "common/XmlNode.h"

#include <cstdint>
#include <cwchar>

#include "platform/Text.h"

namespace {

bool IsXmlSpace(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

bool IsBlankText(std::wstring_view text) {
    for (wchar_t c : text)
        if (!IsXmlSpace(c)) return false;
    return true;
}

}  // namespace

// ---- Entities ---------------------------------------------------------------------------

XmlEntityTable::XmlEntityTable(std::vector<XmlEntity> entries) : m_entries(std::move(entries)) {}

const XmlEntityTable& XmlEntityTable::Default() {
    static const XmlEntityTable table({
        {L'&', L"&amp;", 5},
        {L'"', L"&quot;", 6},
        {L'\'', L"&apos;", 6},
        {L'<', L"&lt;", 4},
        {L'>', L"&gt;", 4},
    });
    return table;
}

const XmlEntity* XmlEntityTable::Find(wchar_t c) const {
    for (const XmlEntity& e : m_entries)
        if (e.character == c) return &e;
    return nullptr;
}

// A NUL would end the text wherever it travels as a zero-terminated string (error
// information does), cutting off the rest of the chain: it is written as a character
// reference, which Decode reads back.
constexpr std::wstring_view kNulReference = L"&#0;";

std::wstring XmlEntityTable::Encode(std::wstring_view text) const {
    std::size_t replaced = 0;
    for (wchar_t c : text)
        if (c == L'\0' || Find(c)) ++replaced;
    if (replaced == 0) return std::wstring(text);
    std::wstring out;
    out.reserve(text.size() + 10 * replaced);
    for (wchar_t c : text) {
        if (const XmlEntity* e = Find(c))
            out.append(e->reference, e->length);
        else if (c == L'\0')
            out += kNulReference;
        else
            out += c;
    }
    return out;
}

namespace {

// The character of a numeric character reference ("&#48;", "&#x30;") at the start of
// text, with the reference's length; 0 when text starts with none.
std::size_t NumericReference(std::wstring_view text, wchar_t& character) {
    if (text.size() < 4 || text[0] != L'&' || text[1] != L'#') return 0;
    std::size_t i = 2;
    unsigned base = 10;
    if (text[i] == L'x' || text[i] == L'X') {
        base = 16;
        ++i;
    }
    std::uint32_t value = 0;
    std::size_t digits = 0;
    for (; i < text.size() && digits < 8; ++i, ++digits) {
        wchar_t c = text[i];
        unsigned digit;
        if (c >= L'0' && c <= L'9')
            digit = static_cast<unsigned>(c - L'0');
        else if (base == 16 && c >= L'a' && c <= L'f')
            digit = static_cast<unsigned>(c - L'a' + 10);
        else if (base == 16 && c >= L'A' && c <= L'F')
            digit = static_cast<unsigned>(c - L'A' + 10);
        else
            break;
        value = value * base + digit;
    }
    if (digits == 0 || i >= text.size() || text[i] != L';' || value > 0x10FFFF) return 0;
    character = static_cast<wchar_t>(value);
    return i + 1;
}

}  // namespace

std::wstring XmlEntityTable::Decode(std::wstring_view text) const {
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const XmlEntity* match = nullptr;
        if (text[i] == L'&') {
            for (const XmlEntity& e : m_entries) {
                if (text.substr(i, e.length) == std::wstring_view(e.reference, e.length)) {
                    match = &e;
                    break;
                }
            }
        }
        wchar_t referenced = 0;
        std::size_t length = 0;
        if (match) {
            out += match->character;
            i += match->length;
        } else if (text[i] == L'&' && (length = NumericReference(text.substr(i), referenced)) != 0) {
            out += referenced;
            i += length;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// ---- Tree -------------------------------------------------------------------------------

XmlNode::~XmlNode() { RemoveAll(); }

void XmlNode::RemoveAll() {
    m_children.clear();
    m_attributes.clear();
}

std::vector<XmlNode*> XmlNode::Children() const {
    std::vector<XmlNode*> out;
    out.reserve(m_children.size());
    for (const auto& child : m_children) out.push_back(child.get());
    return out;
}

std::vector<XmlNode*> XmlNode::FindChildren(std::wstring_view childName) const {
    std::vector<XmlNode*> out;
    for (const auto& child : m_children)
        if (child->name == childName) out.push_back(child.get());
    return out;
}

XmlNode* XmlNode::AddChild(std::wstring_view childName, std::wstring_view text) {
    auto child = std::make_unique<XmlNode>();
    child->name = childName;
    child->value = text;
    child->parent = this;
    m_children.push_back(std::move(child));
    return m_children.back().get();
}

XmlNode* XmlNode::AddChildCopy(const XmlNode& node) {
    auto child = std::make_unique<XmlNode>();
    child->CopyBranch(node);
    child->parent = this;
    m_children.push_back(std::move(child));
    return m_children.back().get();
}

XmlAttribute* XmlNode::AddAttribute(std::wstring_view attrName, std::wstring_view attrValue) {
    auto attr = std::make_unique<XmlAttribute>();
    attr->name = attrName;
    attr->value = attrValue;
    attr->parent = this;
    m_attributes.push_back(std::move(attr));
    return m_attributes.back().get();
}

void XmlNode::CopyNode(const XmlNode& node) {
    if (&node == this) return;
    RemoveAll();
    name = node.name;
    value = node.value;
    type = node.type;
    for (const auto& attr : node.m_attributes) AddAttribute(attr->name, attr->value);
}

void XmlNode::CopyBranch(const XmlNode& node) {
    if (&node == this) return;
    CopyNode(node);
    for (const auto& child : node.m_children) {
        auto copy = std::make_unique<XmlNode>();
        copy->parent = this;
        copy->CopyBranch(*child);
        m_children.push_back(std::move(copy));
    }
}

// ---- Writer -----------------------------------------------------------------------------

std::wstring XmlAttribute::GetXML(const XmlWriteOptions& options) const {
    std::wstring out = name;
    out += L'=';
    out += options.chQuote;
    out += options.bEncode && options.pEntities ? options.pEntities->Encode(value) : value;
    out += options.chQuote;
    out += L' ';
    return out;
}

std::wstring XmlNode::GetXML(const XmlWriteOptions& options) const {
    XmlWriteOptions local = options;  // the depth is counted per call, never in the caller's
    std::wstring out;
    Write(out, local);
    return out;
}

void XmlNode::Write(std::wstring& out, XmlWriteOptions& options) const {
    auto newLine = [&](int depth) {
        out += L"\r\n";
        out.append(static_cast<std::size_t>(depth > 0 ? depth : 0), L'\t');
    };
    auto encode = [&](const std::wstring& text) {
        return options.bEncode && options.pEntities ? options.pEntities->Encode(text) : text;
    };

    if (options.bLineBreaks) newLine(options.nDepth);
    if (type == Comment) {
        out += L"<!--" + value + L"-->";
        return;
    }
    if (type == CData) {
        out += L"<![CDATA[" + value + L"]]>";
        return;
    }

    out += L'<';
    out += name;
    if (!m_attributes.empty()) {
        out += L' ';
        for (const auto& attr : m_attributes) out += attr->GetXML(options);
    }
    if (m_children.empty() && value.empty()) {
        out += L"/>";
        return;
    }
    out += L'>';
    bool indent = options.bLineBreaks && !m_children.empty();
    if (indent) ++options.nDepth;
    for (const auto& child : m_children) child->Write(out, options);
    // The text of an element with children goes right before its closing tag, with no
    // layout around it, so that it reads back exactly; blank text there is layout.
    if (!value.empty() && !(indent && IsBlankText(value))) {
        out += encode(value);
    } else if (indent) {
        newLine(options.nDepth - 1);
    }
    out += L"</";
    out += name;
    out += L'>';
    if (indent) --options.nDepth;
}

// ---- Parser -----------------------------------------------------------------------------

// Scanning and element parsing over one text [begin, end). Every scan honours the
// escape character: a character right after an unescaped escape character never
// matches, and an escape character at the very end escapes nothing.
class XmlParser {
public:
    XmlParser(const wchar_t* begin, const wchar_t* end, XmlReadOptions& options)
        : m_begin(begin), m_end(end), m_options(options) {}

    const wchar_t* Parse(XmlNode& node, const wchar_t* p, int depth);

private:
    bool Escaped(const wchar_t* p) const {
        if (!m_options.chEscape) return false;
        // Count the run of escape characters right before p: odd means p is escaped.
        int run = 0;
        for (const wchar_t* q = p; q > m_begin && q[-1] == m_options.chEscape; --q) ++run;
        return run % 2 == 1;
    }
    const wchar_t* SkipSpace(const wchar_t* p) const {
        while (p < m_end && IsXmlSpace(*p)) ++p;
        return p;
    }
    const wchar_t* FindChar(const wchar_t* p, wchar_t c) const {
        for (; p < m_end; ++p)
            if (*p == c && !Escaped(p)) return p;
        return m_end;
    }
    const wchar_t* FindAny(const wchar_t* p, std::wstring_view set) const {
        for (; p < m_end; ++p)
            if (set.find(*p) != std::wstring_view::npos && !Escaped(p)) return p;
        return m_end;
    }
    const wchar_t* FindTextNoCase(const wchar_t* p, std::wstring_view text) const {
        for (; p < m_end; ++p)
            if (StartsNoCase(p, text)) return p;
        return m_end;
    }
    bool StartsNoCase(const wchar_t* p, std::wstring_view text) const {
        if (static_cast<std::size_t>(m_end - p) < text.size()) return false;
        for (std::size_t i = 0; i < text.size(); ++i)
            if (platform::ToLowerChar(p[i]) != platform::ToLowerChar(text[i])) return false;
        return true;
    }

    // Takes [from, to) into target with the trim and escape settings.
    void TakeSpan(const wchar_t* from, const wchar_t* to, std::wstring& target) const {
        if (m_options.bTrim) {
            while (from < to && IsXmlSpace(*from)) ++from;
            while (to > from && IsXmlSpace(to[-1])) --to;
            if (from == to) return;  // an empty span leaves the target as it was
        }
        if (!m_options.chEscape) {
            target.assign(from, to);
            return;
        }
        std::wstring out;
        out.reserve(static_cast<std::size_t>(to - from));
        for (const wchar_t* p = from; p < to; ++p) {
            if (*p == m_options.chEscape && !Escaped(p)) continue;
            out += *p;
        }
        target = std::move(out);
    }
    void TakeValue(const wchar_t* from, const wchar_t* to, std::wstring& target) const {
        TakeSpan(from, to, target);
        if (m_options.bDecode && m_options.pEntities) target = m_options.pEntities->Decode(target);
    }

    // In an element with children, white space alone is the writer's layout, not text:
    // kept, it would grow by a line break and tabs at every round trip.
    static void DropLayout(XmlNode& node) {
        if (!node.m_children.empty() && IsBlankText(node.value)) node.value.clear();
    }

    void Fail(const wchar_t* at, int kind, std::wstring text) {
        if (m_options.bError) return;
        m_options.bError = true;
        m_options.pErrorPosition = at;
        m_options.nErrorKind = kind;
        m_options.strError = std::move(text);
    }

    const wchar_t* m_begin;
    const wchar_t* m_end;
    XmlReadOptions& m_options;
};

const wchar_t* XmlParser::Parse(XmlNode& node, const wchar_t* p, int depth) {
    node.RemoveAll();

    // What stands before the element: instructions are dropped; comments and CDATA
    // sections are dropped before a root and become children of the parent otherwise.
    for (;;) {
        p = FindChar(p, L'<');
        if (p == m_end) return nullptr;
        if (p + 1 < m_end && p[1] == L'/') return p;
        if (StartsNoCase(p, L"<?")) {
            const wchar_t* close = FindTextNoCase(p + 2, L"?>");
            if (close == m_end) return nullptr;
            p = close + 2;
            continue;
        }
        struct Special {
            std::wstring_view opener, closer;
            int type;
            const wchar_t* name;
        };
        static constexpr Special kSpecials[] = {
            {L"<!--", L"-->", XmlNode::Comment, L"#COMMENT"},
            {L"<![CDATA[", L"]]>", XmlNode::CData, L"#CDATA"},
        };
        const Special* special = nullptr;
        for (const Special& s : kSpecials)
            if (StartsNoCase(p, s.opener)) special = &s;
        if (!special) break;
        const wchar_t* content = p + special->opener.size();
        const wchar_t* close = FindTextNoCase(content, special->closer);
        if (close == m_end) return nullptr;
        p = close + special->closer.size();
        if (node.parent) {
            XmlNode* child = node.parent->AddChild(special->name, std::wstring_view(content, close - content));
            child->type = special->type;
            return p;  // this node stays nameless and is discarded by the caller
        }
    }

    if (depth >= XmlReadOptions::kMaxDepth) {
        Fail(p, EXmlParseError_TooDeep, L"Element nesting too deep.");
        return nullptr;
    }

    // The name, then the attributes.
    ++p;
    const wchar_t* nameEnd = FindAny(p, L" />\t\r\n");
    node.name.assign(p, nameEnd);
    p = nameEnd;
    for (;;) {
        p = SkipSpace(p);
        if (p == m_end) return nullptr;
        if (*p == L'>' || *p == L'/') break;
        const wchar_t* attrNameEnd = FindAny(p, L" =");
        if (attrNameEnd == m_end) {
            Fail(p, EXmlParseError_AttributeError, L"<" + node.name + L"> attribute has error ");
            return nullptr;
        }
        XmlAttribute* attr = node.AddAttribute(std::wstring_view(p, attrNameEnd - p), L"");
        p = SkipSpace(attrNameEnd);
        if (p < m_end && *p == L'=') {
            p = SkipSpace(p + 1);
            if (p < m_end && (*p == L'"' || *p == L'\'')) {
                const wchar_t* close = FindChar(p + 1, *p);
                TakeValue(p + 1, close, attr->value);
                if (close == m_end) return nullptr;
                p = close + 1;
            } else {
                const wchar_t* valueEnd = FindAny(p, L" >");
                TakeValue(p, valueEnd, attr->value);
                p = valueEnd;
            }
        }
    }

    if (*p == L'/') {
        if (p + 1 < m_end && p[1] == L'>') return p + 2;
        Fail(p, EXmlParseError_NotClosed, L"Element must be closed.");
        return nullptr;
    }

    // ">": the text up to the first child, then the children and the closing tag.
    ++p;
    if (IsBlankText(node.value)) {
        const wchar_t* textEnd = FindChar(p, L'<');
        TakeValue(p, textEnd, node.value);
        p = textEnd;
    }
    while (p < m_end) {
        auto child = std::make_unique<XmlNode>();
        child->parent = &node;
        child->type = node.type;
        p = Parse(*child, p, depth + 1);
        if (!child->name.empty()) node.m_children.push_back(std::move(child));
        if (!p) return nullptr;

        if (p + 1 < m_end && p[0] == L'<' && p[1] == L'/') {
            // Only what ends a name in a start tag is blank here: any other character
            // (a form feed, say) is part of the closing name, as it would be of an opening one.
            p += 2;
            while (p < m_end && (*p == L' ' || *p == L'\t' || *p == L'\r' || *p == L'\n')) ++p;
            const wchar_t* closeEnd = FindAny(p, L" >");
            if (closeEnd == m_end) {
                Fail(p, EXmlParseError_NoCloseName, L"it must be closed with </" + node.name + L">");
                return nullptr;
            }
            std::wstring closeName(p, closeEnd);
            p = closeEnd + 1;
            if (closeName == node.name) return DropLayout(node), p;
            if (!m_options.bForceParse) {
                Fail(closeEnd, EXmlParseError_NotWellFormed,
                     L"'<" + node.name + L"> ... </" + closeName + L">' is not wel-formed.");
                return nullptr;
            }
        } else if (p < m_end && IsBlankText(node.value) && *p != L'<') {
            const wchar_t* textEnd = FindChar(p, L'<');
            TakeValue(p, textEnd, node.value);
            p = textEnd;
        }
    }
    DropLayout(node);
    return m_end;  // an element left open at the end of the text is no error
}

const wchar_t* XmlNode::Load(const wchar_t* text, XmlReadOptions& options) {
    if (!text) {
        RemoveAll();
        return nullptr;
    }
    const wchar_t* end = text + std::wcslen(text);
    XmlParser parser(text, end, options);
    const wchar_t* p = parser.Parse(*this, text, 0);
    return p == end ? nullptr : p;
}
