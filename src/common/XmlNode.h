// A small XML element tree over wide strings, with a lenient parser and a writer. It
// carries the error chain and nothing else: it knows five entity references and the
// numeric character references (a NUL is written as "&#0;", so that text holding one
// survives a zero-terminated string), validates no names, and takes white space alone in
// an element with children as layout, not text, so that a tree comes out of any number of
// write and read round trips as it went in. A node owns its children and
// attributes; a tree is used by one thread at a time, while the shared option constants
// and the entity table may be used by any number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class XmlNode;

// One entity reference: the character and its reference text ("&amp;").
struct XmlEntity {
    wchar_t character;
    wchar_t reference[11];
    int length;
};

class XmlEntityTable {
public:
    explicit XmlEntityTable(std::vector<XmlEntity> entries);

    // The library's table: & " ' < > in this order.
    static const XmlEntityTable& Default();

    std::wstring Encode(std::wstring_view text) const;
    std::wstring Decode(std::wstring_view text) const;

    // The entry for a character, or null.
    const XmlEntity* Find(wchar_t c) const;

private:
    std::vector<XmlEntity> m_entries;
};

struct XmlWriteOptions {
    bool bLineBreaks = true;
    bool bEncode = true;
    wchar_t chQuote = L'"';
    const XmlEntityTable* pEntities = &XmlEntityTable::Default();
    int nDepth = 0;  // raised and lowered by the writer while it descends
};

// The first error a parse met.
enum EXmlParseError {
    EXmlParseError_None = 0,
    EXmlParseError_NotClosed = 1,        // "/" in a start tag not followed by ">"
    EXmlParseError_NoCloseName = 2,      // a closing tag whose name never ends
    EXmlParseError_NotWellFormed = 3,    // closing name differs from the open one
    EXmlParseError_AttributeError = 4,   // an attribute name that never ends
    EXmlParseError_TooDeep = 5,          // nesting beyond XmlReadOptions::kMaxDepth
};

struct XmlReadOptions {
    // Elements nest at most this deep; deeper input is a parse error, so text from
    // other components cannot exhaust the stack.
    static constexpr int kMaxDepth = 64;

    bool bTrim = false;
    bool bDecode = true;
    const XmlEntityTable* pEntities = &XmlEntityTable::Default();
    wchar_t chEscape = 0;  // 0: none
    bool bForceParse = false;

    // Results: only the first error is recorded.
    bool bError = false;
    const wchar_t* pErrorPosition = nullptr;
    int nErrorKind = EXmlParseError_None;
    std::wstring strError;
};

class XmlAttribute {
public:
    std::wstring name;
    std::wstring value;
    XmlNode* parent = nullptr;

    std::wstring GetXML(const XmlWriteOptions& options) const;
};

class XmlNode {
public:
    enum Type { Element = 0, Comment = 2, CData = 3 };

    std::wstring name;
    std::wstring value;
    XmlNode* parent = nullptr;
    int type = Element;

    XmlNode() = default;
    ~XmlNode();
    XmlNode(const XmlNode&) = delete;
    XmlNode& operator=(const XmlNode&) = delete;

    void RemoveAll();
    std::size_t ChildCount() const { return m_children.size(); }
    std::vector<XmlNode*> Children() const;
    const std::vector<std::unique_ptr<XmlAttribute>>& Attributes() const { return m_attributes; }
    std::vector<XmlNode*> FindChildren(std::wstring_view childName) const;
    XmlNode* AddChild(std::wstring_view childName, std::wstring_view text);
    XmlNode* AddChildCopy(const XmlNode& node);
    XmlAttribute* AddAttribute(std::wstring_view attrName, std::wstring_view attrValue);
    void CopyNode(const XmlNode& node);
    void CopyBranch(const XmlNode& node);

    // Replaces this node by the element parsed from a zero-terminated text; returns the
    // position just after the element, or null at the end of the text, on a syntax
    // error, or when the text holds no element. A text whose first tag is a closing tag
    // gives that tag's position unchanged: it ends a caller's loop over children.
    const wchar_t* Load(const wchar_t* text, XmlReadOptions& options);

    std::wstring GetXML(const XmlWriteOptions& options) const;

private:
    friend class XmlParser;
    void Write(std::wstring& out, XmlWriteOptions& options) const;

    std::vector<std::unique_ptr<XmlNode>> m_children;
    std::vector<std::unique_ptr<XmlAttribute>> m_attributes;
};
