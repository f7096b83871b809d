// Reads the XML form of a schema: a small well-formedness parser (declaration, comments,
// elements, attributes, character and entity references) that keeps only elements and
// attributes, enough for schema texts and no more. Text between elements is skipped.
#include <memory>
#include <optional>

#include "engine/Schema.h"
#include "engine/StoreError.h"

namespace kdatastore {
namespace {

struct Element {
    std::wstring name;
    // Offset of the element's "<" in the text, kept so that checks made after parsing can still
    // name a place.
    std::size_t position = 0;
    std::vector<std::pair<std::wstring, std::wstring>> attributes;
    std::vector<std::unique_ptr<Element>> children;

    // Null means the attribute is absent, which callers tell apart from an empty value. The
    // pointer is valid as long as the element and its attribute list stay unchanged.
    const std::wstring* Attribute(std::wstring_view key) const {
        for (const auto& [name, value] : attributes)
            if (name == key) return &value;
        return nullptr;
    }
};

// Bounds the recursion of ElementAt: the root has depth 0, so 32 levels are accepted and a 33rd is
// refused.
constexpr int kMaxDepth = 32;

// A recursive-descent reader with one cursor, m_pos, which never passes the end of the text. Each
// parsing method starts at the cursor and leaves it just behind what it consumed. The text is only
// viewed and must outlive the reader, while the elements own copies of their strings.
class XmlReader {
public:
    explicit XmlReader(std::wstring_view text) : m_text(text) {}

    std::unique_ptr<Element> Document() {
        SkipMisc();
        // Without this test a document type declaration would fail inside ElementAt with the less
        // helpful "expected a name".
        if (StartsWith(L"<!")) Fail(L"declarations are not supported");
        if (AtEnd() || Peek() != L'<') Fail(L"expected the root element");
        auto root = ElementAt(0);
        SkipMisc();
        if (!AtEnd()) Fail(L"text after the root element");
        return root;
    }

    [[noreturn]] void Fail(const std::wstring& what) const { Fail(what, m_pos); }
    // Static, so that Required, Flag and ParseSchemaXml can report errors in the same form from an
    // element's stored position.
    [[noreturn]] static void Fail(const std::wstring& what, std::size_t position) {
        throw Error(KDS_E_SYNTAX,
                    L"schema: " + what + L" at position " + std::to_wstring(position));
    }

private:
    bool AtEnd() const { return m_pos >= m_text.size(); }
    // Does no bounds check; callers test AtEnd first.
    wchar_t Peek() const { return m_text[m_pos]; }
    bool StartsWith(std::wstring_view s) const { return m_text.substr(m_pos).starts_with(s); }
    static bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }
    static bool IsNameChar(wchar_t c) {
        return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
               c == L'_' || c == L':' || c == L'-' || c == L'.' || c >= 0x80;
    }
    void SkipSpace() {
        while (!AtEnd() && IsSpace(Peek())) ++m_pos;
    }
    // Moves behind the next occurrence of the end marker. If there is none, the cursor has not
    // moved yet and the message gives the start of the construct.
    void SkipPast(std::wstring_view end, const wchar_t* what) {
        std::size_t found = m_text.find(end, m_pos);
        if (found == std::wstring_view::npos) Fail(std::wstring(L"unterminated ") + what);
        m_pos = found + end.size();
    }
    // Whitespace, the declaration, processing instructions and comments.
    void SkipMisc() {
        for (;;) {
            SkipSpace();
            if (StartsWith(L"<?")) {
                SkipPast(L"?>", L"processing instruction");
            } else if (StartsWith(L"<!--")) {
                SkipPast(L"-->", L"comment");
            } else {
                return;
            }
        }
    }
    std::wstring Name() {
        std::size_t start = m_pos;
        while (!AtEnd() && IsNameChar(Peek())) ++m_pos;
        if (m_pos == start) Fail(L"expected a name");
        return std::wstring(m_text.substr(start, m_pos - start));
    }
    std::wstring AttributeValue() {
        if (AtEnd() || (Peek() != L'"' && Peek() != L'\'')) Fail(L"expected a quoted value");
        wchar_t quote = Peek();
        ++m_pos;
        std::wstring value;
        for (;;) {
            if (AtEnd()) Fail(L"unterminated attribute value");
            wchar_t c = Peek();
            // Just the quote that opened the value ends it; the other kind is an ordinary
            // character inside.
            if (c == quote) break;
            if (c == L'<') Fail(L"\"<\" in an attribute value");
            if (c == L'&') {
                // Reference moves the cursor past the ";" itself, hence no increment here.
                value.push_back(Reference());
                continue;
            }
            value.push_back(c);
            ++m_pos;
        }
        ++m_pos;
        return value;
    }
    // Called with the cursor on "&". The start is remembered because the cursor moves on before
    // the name is decoded, and errors should point at the "&".
    wchar_t Reference() {
        std::size_t start = m_pos;
        std::size_t end = m_text.find(L';', m_pos);
        // Leaves at most nine characters between "&" and ";", enough for "#x10FFFF", and stops a
        // stray "&" from pairing with a ";" far away.
        if (end == std::wstring_view::npos || end - m_pos > 10) Fail(L"malformed reference");
        std::wstring_view name = m_text.substr(m_pos + 1, end - m_pos - 1);
        m_pos = end + 1;
        if (name == L"lt") return L'<';
        if (name == L"gt") return L'>';
        if (name == L"amp") return L'&';
        if (name == L"quot") return L'"';
        if (name == L"apos") return L'\'';
        if (name.size() > 1 && name[0] == L'#') {
            bool hex = name[1] == L'x';
            std::wstring_view digits = name.substr(hex ? 2 : 1);
            unsigned long code = 0;
            for (wchar_t d : digits) {
                int v = d >= L'0' && d <= L'9'          ? d - L'0'
                        : hex && d >= L'a' && d <= L'f' ? d - L'a' + 10
                        : hex && d >= L'A' && d <= L'F' ? d - L'A' + 10
                                                        : -1;
                // Testing the range before each multiplication keeps code from overflowing,
                // however many digits follow. For "#x41" the value goes from 4 to 4 * 16 + 1 = 65,
                // the letter "A".
                if (v < 0 || code > 0x10FFFF) Fail(L"malformed character reference", start);
                code = code * (hex ? 16 : 10) + static_cast<unsigned long>(v);
            }
            // The loop tests the value before adding a digit, so the result of the last digit is
            // tested here. "&#x;" arrives here with no digits at all.
            if (digits.empty() || code == 0 || code > 0x10FFFF)
                Fail(L"malformed character reference", start);
            return static_cast<wchar_t>(code);
        }
        Fail(L"unknown entity reference", start);
    }
    // Reads one element with everything inside it, starting on its "<". The first loop handles the
    // start tag, the second the content up to the matching end tag.
    std::unique_ptr<Element> ElementAt(int depth) {
        if (depth >= kMaxDepth) Fail(L"elements nested too deeply");
        auto element = std::make_unique<Element>();
        element->position = m_pos;
        ++m_pos;  // '<'
        element->name = Name();
        for (;;) {
            // Remembered before the blanks are skipped, so that a="1"b="2" is refused while blanks
            // before ">" or "/>" remain optional.
            bool spaced = !AtEnd() && IsSpace(Peek());
            SkipSpace();
            if (AtEnd()) Fail(L"unterminated start tag");
            if (StartsWith(L"/>")) {
                m_pos += 2;
                return element;
            }
            if (Peek() == L'>') {
                ++m_pos;
                break;
            }
            if (!spaced) Fail(L"expected a blank before the attribute");
            std::size_t at = m_pos;
            std::wstring name = Name();
            SkipSpace();
            if (AtEnd() || Peek() != L'=') Fail(L"expected \"=\"");
            ++m_pos;
            SkipSpace();
            // Checked before the value is read, with the position of the repeated name rather than
            // of the cursor.
            if (element->Attribute(name)) Fail(L"attribute \"" + name + L"\" given twice", at);
            element->attributes.emplace_back(std::move(name), AttributeValue());
        }
        for (;;) {
            // Jumps over character data without looking at it, so references in it are not checked
            // either.
            std::size_t text = m_text.find(L'<', m_pos);
            if (text == std::wstring_view::npos)
                Fail(L"element \"" + element->name + L"\" not closed");
            m_pos = text;
            // Comments and CDATA sections also begin with "<!", so they must be recognized before
            // the general "<!" test below refuses the rest.
            if (StartsWith(L"<!--")) {
                SkipPast(L"-->", L"comment");
            } else if (StartsWith(L"<![CDATA[")) {
                SkipPast(L"]]>", L"CDATA section");
            } else if (StartsWith(L"<?")) {
                SkipPast(L"?>", L"processing instruction");
            } else if (StartsWith(L"</")) {
                m_pos += 2;
                std::size_t at = m_pos;
                // Name moves the cursor, hence the saved position for the message.
                if (Name() != element->name)
                    Fail(L"end tag does not match \"" + element->name + L"\"", at);
                SkipSpace();
                if (AtEnd() || Peek() != L'>') Fail(L"expected \">\"");
                ++m_pos;
                return element;
            } else if (StartsWith(L"<!")) {
                Fail(L"declarations are not supported");
            } else {
                // The recursive call returns with the cursor behind the child, and the loop goes
                // on with its next sibling.
                element->children.push_back(ElementAt(depth + 1));
            }
        }
    }

    std::wstring_view m_text;
    std::size_t m_pos = 0;
};

// Refuses an absent attribute but accepts an empty one. The reference points into the element, so
// the caller copies the value before the tree goes away.
const std::wstring& Required(const Element& element, std::wstring_view attribute) {
    if (const std::wstring* value = element.Attribute(attribute)) return *value;
    XmlReader::Fail(
        L"element \"" + element.name + L"\" has no \"" + std::wstring(attribute) + L"\" attribute",
        element.position);
}

// The absent argument is the result when the attribute is missing. The comparison is exact, so
// "True" or an empty value is an error, not false.
bool Flag(const Element& element, std::wstring_view attribute, bool absent) {
    const std::wstring* value = element.Attribute(attribute);
    if (!value) return absent;
    if (*value == L"true" || *value == L"1") return true;
    if (*value == L"false" || *value == L"0") return false;
    XmlReader::Fail(L"\"" + std::wstring(attribute) + L"\" is neither \"true\" nor \"false\"",
                    element.position);
}

}  // namespace

std::vector<TypeDef> ParseSchemaXml(std::wstring_view xml) {
    XmlReader reader(xml);
    auto root = reader.Document();
    if (root->name != L"schema")
        XmlReader::Fail(L"the root element is \"" + root->name + L"\", not \"schema\"", 0);
    std::vector<TypeDef> types;
    for (const auto& child : root->children) {
        // Skips unknown elements with their whole content; a schematype nested in one is not
        // found.
        if (child->name != L"schematype") continue;
        TypeDef type;
        type.name = Required(*child, L"name");
        if (type.name.empty()) XmlReader::Fail(L"a schema type without a name", child->position);
        // An empty base counts as none. Whether the named base exists is left to Schema::Add,
        // since it may be registered already or follow later in the text.
        if (const std::wstring* base = child->Attribute(L"base")) type.base = *base;
        // A missing "root" reads as false and is no error even without a base; the empty base is
        // what makes a root type.
        if (Flag(*child, L"root", false) && !type.base.empty())
            throw Error(KDS_E_SCHEMA,
                        L"schema type \"" + type.name + L"\" is a root type and names a base");
        for (const auto& item : child->children) {
            if (item->name != L"property") continue;
            PropertyDef property;
            property.name = Required(*item, L"name");
            property.ns = Required(*item, L"namespace");
            if (const std::wstring* kind = item->Attribute(L"type")) property.type = *kind;
            // A property without "canbenull" may be null, so Classify does not require it of a
            // record.
            property.canBeNull = Flag(*item, L"canbenull", true);
            type.properties.push_back(std::move(property));
        }
        // A name declared twice gives two entries, which Schema::Add merges if their bases agree.
        types.push_back(std::move(type));
    }
    return types;
}

}  // namespace kdatastore
