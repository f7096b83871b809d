// Tokenizer and recursive-descent parser of selectors, filters and orders. Literals are
// read by the inverse of KDataStoreEscapeFilterValue, so anything that helper wrote
// comes back as the very same value and cannot reach the grammar.
#include "engine/Filter.h"

#include "KDataStoreFilterEscape.h"
#include "engine/StoreError.h"
#include "platform/Host.h"

namespace kdatastore {
namespace {

// Keywords have no token of their own: they arrive as Name, and the parser compares the text where
// the grammar allows one. That is why "Item.Order" still parses as a type and a property.
enum class Token { End, Name, Literal, Dot, Star, Equal, NotEqual, Open, Close };

// A digit or a hyphen may stand anywhere in a name, also first, so "a-b" is one name. Everything
// from 0x80 up counts as well, which lets names in other scripts through without a table.
bool IsNameChar(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
           c == L'_' || c == L'-' || c >= 0x80;
}

bool IsBlank(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\f' || c == L'\v';
}

// Only the text is folded to upper case, and only its ASCII letters, so the keyword must be passed
// in upper case. The result does not depend on the locale.
bool KeywordIs(std::wstring_view text, std::wstring_view keyword) {
    if (text.size() != keyword.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        wchar_t c = text[i];
        if (c >= L'a' && c <= L'z') c = wchar_t(c - L'a' + L'A');
        if (c != keyword[i]) return false;
    }
    return true;
}

class Parser {
public:
    // Reads the first token at once, so every parse method starts with an unconsumed token in
    // m_token and leaves the next one there. The constructor can therefore already throw a syntax
    // error.
    Parser(std::wstring_view text, const wchar_t* what) : m_text(text), m_what(what) { Next(); }

    // "Item" alone keeps the selector's default form, "Item*" asks for All and "Item.Title" for
    // One. Blanks between the tokens make no difference.
    Selector ParseSelector() {
        Selector selector;
        selector.type = ExpectName(L"a schema type");
        if (m_token == Token::Star) {
            selector.form = Selector::Form::All;
            Next();
        } else if (m_token == Token::Dot) {
            Next();
            selector.form = Selector::Form::One;
            selector.property = ExpectName(L"a property name");
        }
        ExpectEnd();
        return selector;
    }

    // Blank text gives a default Filter, and text that begins with ORDER leaves the condition
    // unset. ParseOr stops at the first token it cannot use, which must then be ORDER or the end.
    Filter ParseFilter() {
        Filter filter;
        if (m_token == Token::End) return filter;
        if (!AtKeyword(L"ORDER")) filter.condition = ParseOr(0);
        if (AtKeyword(L"ORDER")) filter.order = ParseOrderClause();
        ExpectEnd();
        return filter;
    }

    std::optional<Order> ParseOrder() {
        if (m_token == Token::End) return std::nullopt;
        Order order = ParseOrderClause();
        ExpectEnd();
        return order;
    }

private:
    // OR binds more loosely than AND: "a OR b AND c" becomes Or(a, And(b, c)). A chain such as "a
    // OR b OR c" is one node with three children, and a lone term is returned as it is, so an Or
    // node has at least two children.
    FilterNode ParseOr(int depth) {
        FilterNode first = ParseAnd(depth);
        if (!AtKeyword(L"OR")) return first;
        FilterNode node;
        node.kind = FilterNode::Kind::Or;
        node.children.push_back(std::move(first));
        while (AtKeyword(L"OR")) {
            Next();
            node.children.push_back(ParseAnd(depth));
        }
        return node;
    }

    FilterNode ParseAnd(int depth) {
        FilterNode first = ParseTerm(depth);
        if (!AtKeyword(L"AND")) return first;
        FilterNode node;
        node.kind = FilterNode::Kind::And;
        node.children.push_back(std::move(first));
        while (AtKeyword(L"AND")) {
            Next();
            node.children.push_back(ParseTerm(depth));
        }
        return node;
    }

    FilterNode ParseTerm(int depth) {
        if (m_token == Token::Open) {
            // Only parentheses make the parser recurse, so this limit bounds its stack, and also
            // that of DescribeInto, which walks the finished tree. Depth starts at 0, so exactly
            // kMaxNesting levels are accepted.
            if (depth >= kMaxNesting) Fail(L"parentheses nested too deeply");
            Next();
            FilterNode inner = ParseOr(depth + 1);
            if (m_token != Token::Close) Fail(L"expected \")\"");
            Next();
            return inner;
        }
        // Without this check "a AND OR b" would take OR for a schema type and report a missing "."
        // further on.
        if (AtKeyword(L"AND") || AtKeyword(L"OR"))
            Fail(L"expected a property before \"" + std::wstring(m_name) + L"\"");
        // Counted over the whole text, inside and outside parentheses; exactly kMaxComparisons are
        // accepted.
        if (++m_comparisons > kMaxComparisons) Fail(L"too many comparisons");
        FilterNode node;
        node.ref = ParseRef();
        if (m_token == Token::Equal || m_token == Token::NotEqual || AtKeyword(L"LIKE")) {
            // The operator must be taken before Next replaces m_token.
            node.op = m_token == Token::Equal      ? CompareOp::Equal
                      : m_token == Token::NotEqual ? CompareOp::NotEqual
                                                   : CompareOp::Like;
            Next();
            if (m_token != Token::Literal) Fail(L"expected a value in double quotes");
            // Measured on the pattern, so the backslashes kept in it count too: an escaped "%"
            // takes two bytes. This must precede the move of m_pattern below.
            if (node.op == CompareOp::Like && platform::ToUtf8(m_pattern).size() > kMaxLikeBytes)
                Fail(L"a LIKE value longer than " + std::to_wstring(kMaxLikeBytes) +
                     L" bytes in UTF-8");
            // Moving is fine because ReadLiteral clears both strings before it fills them again.
            node.value = std::move(m_literal);
            if (node.op == CompareOp::Like) node.pattern = std::move(m_pattern);
            Next();
        } else if (AtKeyword(L"ISNULL")) {
            node.op = CompareOp::IsNull;
            Next();
        } else {
            Fail(L"expected \"=\", \"!=\", \"LIKE\" or \"ISNULL\"");
        }
        return node;
    }

    // Takes a single property; without ASC or DESC the order keeps its default direction.
    Order ParseOrderClause() {
        Next();  // ORDER
        if (!AtKeyword(L"BY")) Fail(L"expected \"BY\"");
        Next();
        Order order;
        order.ref = ParseRef();
        if (AtKeyword(L"DESC") || AtKeyword(L"ASC")) {
            order.descending = AtKeyword(L"DESC");
            Next();
        }
        return order;
    }

    PropertyRef ParseRef() {
        PropertyRef ref;
        // Taken before ExpectName moves on, so it is the zero-based offset of the type name in the
        // text.
        ref.position = m_start;
        ref.type = ExpectName(L"a property as schema type, \".\" and name");
        if (m_token != Token::Dot) Fail(L"expected \".\" after the schema type");
        Next();
        ref.property = ExpectName(L"a property name");
        return ref;
    }

    std::wstring ExpectName(const wchar_t* what) {
        if (m_token != Token::Name) Fail(std::wstring(L"expected ") + what);
        // Copied before Next, which may point m_name at another name.
        std::wstring name(m_name);
        Next();
        return name;
    }

    void ExpectEnd() {
        if (m_token != Token::End) Fail(L"unexpected text");
    }

    bool AtKeyword(std::wstring_view keyword) const {
        return m_token == Token::Name && KeywordIs(m_name, keyword);
    }

    // Without a position the error points at the start of the current token, the one that stopped
    // the parser; at the end of the text that is its length.
    [[noreturn]] void Fail(const std::wstring& what) const { Fail(what, m_start); }
    [[noreturn]] void Fail(const std::wstring& what, std::size_t position) const {
        throw Error(KDS_E_SYNTAX, std::wstring(m_what) + L": " + what + L" at position " +
                                      std::to_wstring(position) + L" of '" + std::wstring(m_text) +
                                      L"'");
    }

    // For 'Item.Title != "x"' successive calls give Name at 0, Dot at 4, Name at 5, NotEqual at
    // 11, Literal at 14, then End. End repeats if asked for again.
    void Next() {
        while (m_pos < m_text.size() && IsBlank(m_text[m_pos])) ++m_pos;
        m_start = m_pos;
        if (m_pos >= m_text.size()) {
            m_token = Token::End;
            return;
        }
        wchar_t c = m_text[m_pos];
        if (IsNameChar(c)) {
            while (m_pos < m_text.size() && IsNameChar(m_text[m_pos])) ++m_pos;
            m_token = Token::Name;
            m_name = m_text.substr(m_start, m_pos - m_start);
            return;
        }
        // Passed before the switch, so "!" can look at the character after it and ReadLiteral
        // starts inside the quotes.
        ++m_pos;
        switch (c) {
            case L'.':
                m_token = Token::Dot;
                return;
            case L'*':
                m_token = Token::Star;
                return;
            case L'=':
                m_token = Token::Equal;
                return;
            case L'(':
                m_token = Token::Open;
                return;
            case L')':
                m_token = Token::Close;
                return;
            case L'!':
                if (m_pos < m_text.size() && m_text[m_pos] == L'=') {
                    ++m_pos;
                    m_token = Token::NotEqual;
                    return;
                }
                break;
            case L'"':
                ReadLiteral();
                return;
            default:
                break;
        }
        Fail(L"unexpected character");
    }

    // Builds two readings of one value: m_literal with all escapes removed, for = and !=, and
    // m_pattern, which keeps them before "%", "_" and the backslash. The text 50\%_\"a gives the
    // literal 50%_"a and the pattern 50\%_"a, where only the bare "_" is still a wildcard.
    void ReadLiteral() {
        m_literal.clear();
        m_pattern.clear();
        for (;;) {
            if (m_pos >= m_text.size()) Fail(L"value not closed by \"\"\"");
            wchar_t c = m_text[m_pos++];
            if (c == L'"') break;
            if (c == KDATASTORE_FILTER_ESCAPE) {
                // The length is tested first, so a backslash at the very end is an error and not a
                // read past the text. The position reported is that of the backslash.
                if (m_pos >= m_text.size() ||
                    (m_text[m_pos] != L'"' && m_text[m_pos] != KDATASTORE_FILTER_ESCAPE &&
                     m_text[m_pos] != L'%' && m_text[m_pos] != L'_'))
                    Fail(
                        L"a backslash in a value stands only before \"\"\", \"\\\", \"%\" or \"_\"",
                        m_pos - 1);
                c = m_text[m_pos++];
                // In the pattern an escaped character matches only itself.
                if (c != L'"') m_pattern.push_back(KDATASTORE_FILTER_ESCAPE);
            }
            m_literal.push_back(c);
            m_pattern.push_back(c);
        }
        m_token = Token::Literal;
    }

    // A view of the caller's text, which must outlive the parser; results carry strings of their
    // own.
    std::wstring_view m_text;
    const wchar_t* m_what;
    std::size_t m_pos = 0;
    std::size_t m_start = 0;
    Token m_token = Token::End;
    std::wstring_view m_name;
    std::wstring m_literal;
    std::wstring m_pattern;  // the literal as a LIKE pattern (FilterNode::pattern)
    std::size_t m_comparisons = 0;
};

// Appends to out. Each And or Or node gets its own parentheses, so the grouping shows without
// knowing precedence: Or(a, And(b, c)) is written as (a OR (b AND c)).
void DescribeInto(const FilterNode& node, std::wstring& out) {
    if (node.kind == FilterNode::Kind::Compare) {
        out += node.ref.type + L"." + node.ref.property;
        switch (node.op) {
            case CompareOp::Equal:
                out += L" = \"";
                break;
            case CompareOp::NotEqual:
                out += L" != \"";
                break;
            case CompareOp::Like:
                out += L" LIKE \"";
                break;
            case CompareOp::IsNull:
                out += L" ISNULL";
                // Leaves early because ISNULL has no value, and the closing quote below would be
                // stray.
                return;
        }
        // LIKE is written from the pattern, since the plain value no longer tells an escaped "%"
        // from a wildcard.
        if (node.op == CompareOp::Like) {
            // The pattern's escapes are the filter's own; only its quotes need one.
            for (wchar_t c : node.pattern) {
                if (c == L'"') out += KDATASTORE_FILTER_ESCAPE;
                out += c;
            }
        } else {
            out += KDataStoreEscapeFilterValue(node.value);
        }
        out += L"\"";
        return;
    }
    out += L"(";
    for (std::size_t i = 0; i < node.children.size(); ++i) {
        if (i) out += node.kind == FilterNode::Kind::And ? L" AND " : L" OR ";
        DescribeInto(node.children[i], out);
    }
    out += L")";
}

}  // namespace

Selector ParseSelector(std::wstring_view text) {
    return Parser(text, L"selector").ParseSelector();
}

Filter ParseFilter(std::wstring_view text) {
    return Parser(text, L"filter").ParseFilter();
}

std::optional<Order> ParseOrder(std::wstring_view text) {
    return Parser(text, L"order").ParseOrder();
}

std::wstring Describe(const FilterNode& node) {
    std::wstring text;
    DescribeInto(node, text);
    return text;
}

}  // namespace kdatastore
