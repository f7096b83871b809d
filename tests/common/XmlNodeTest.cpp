/*
 * Tests the XML tree in both directions: writing nodes to text, parsing text into nodes, and the
 * entity table that both rely on. Parser tests call Load and then inspect the options for errors
 * and the tree for content, often by writing it out again without line breaks. The central rule is
 * that layout white space is neither stored nor multiplied, so repeated writing and reading leaves
 * a document unchanged, while real text, even a NUL, survives.
 */
#include "common/XmlNode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Without line breaks the output has no layout, which lets expected strings stay on one line.
std::wstring Write(const XmlNode& node, bool lineBreaks = true) {
    XmlWriteOptions options;
    options.bLineBreaks = lineBreaks;
    return node.GetXML(options);
}

TEST(XmlNodeWriter, WritesNestedElementsWithCrLfAndTabsPerDepth) {
    XmlNode root;
    // Every element starts on a new line with one tab per level, so even the root begins with CR
    // LF. A leaf closes on its own line; an element with children closes on a new one.
    root.name = L"error";
    XmlNode* entry = root.AddChild(L"errorentry", L"");
    entry->AddChild(L"description", L"a<b & \"c\" 'd'>");
    entry->AddChild(L"errorcode", L"1010");
    EXPECT_EQ(Write(root),
              L"\r\n<error>\r\n\t<errorentry>"
              L"\r\n\t\t<description>a&lt;b &amp; &quot;c&quot; &apos;d&apos;&gt;</description>"
              L"\r\n\t\t<errorcode>1010</errorcode>"
              L"\r\n\t</errorentry>\r\n</error>");
}

TEST(XmlNodeWriter, ShapesOfEmptyElementsAttributesTextAndSpecialNodes) {
    XmlNode empty;
    empty.name = L"e";
    EXPECT_EQ(Write(empty, false), L"<e/>");

    XmlNode withAttributes;
    withAttributes.name = L"e";
    withAttributes.AddAttribute(L"a", L"1");
    withAttributes.AddAttribute(L"b", L"x<y");
    // With attributes there is a space before the closing slash, without them there is none.
    // Callers that compare text depend on both shapes.
    EXPECT_EQ(Write(withAttributes, false), L"<e a=\"1\" b=\"x&lt;y\" />");

    // Text after the children, right before the closing tag, away from the layout; blank
    // text there is layout and not written.
    XmlNode mixed;
    mixed.name = L"m";
    mixed.value = L"tail";
    mixed.AddChild(L"c", L"1");
    EXPECT_EQ(Write(mixed), L"\r\n<m>\r\n\t<c>1</c>tail</m>");
    mixed.value = L"\r\n\t";
    EXPECT_EQ(Write(mixed), L"\r\n<m>\r\n\t<c>1</c>\r\n</m>");

    XmlNode holder;
    holder.name = L"h";
    XmlNode* comment = holder.AddChild(L"#COMMENT", L" a<b ");
    // The type selects the markup, so the node names given above are not written. Comment and
    // CDATA content goes out unescaped, since entities have no meaning there.
    comment->type = XmlNode::Comment;
    XmlNode* cdata = holder.AddChild(L"#CDATA", L"x&y");
    cdata->type = XmlNode::CData;
    EXPECT_EQ(Write(holder, false), L"<h><!-- a<b --><![CDATA[x&y]]></h>");
}

TEST(XmlEntities, DecodeIsOnePassAndEncodeReplacesEveryTableCharacter) {
    const XmlEntityTable& table = XmlEntityTable::Default();
    // Decoding twice would turn this into a bare less-than sign. One pass turns the ampersand
    // reference into an ampersand and does not look at the result again.
    EXPECT_EQ(table.Decode(L"&amp;lt;"), L"&lt;");
    EXPECT_EQ(table.Decode(L"&lt;&gt;&quot;&apos;&amp;&unknown;"), L"<>\"'&&unknown;");
    EXPECT_EQ(table.Encode(L"<"), L"&lt;");
    EXPECT_EQ(table.Encode(L"plain"), L"plain");
}

struct ParseCase {
    const wchar_t* text;
    bool expectPosition;  // Load returns a position (not the end, not a failure)
    int errorKind;
    const wchar_t* rewritten;  // GetXML without line breaks, or null to skip
};

TEST(XmlNodeParser, TableOfInputs) {
    // Attributes may be quoted either way, unquoted or without a value, and are written back with
    // double quotes. Elements still open when the text ends are no error and are treated as
    // closed, but a closing tag cut short is one. Declarations and comments before the root are
    // skipped, whereas comments inside an element become nodes. In the second case Load stops at
    // rest, just behind the root.
    const ParseCase cases[] = {
        {L"no element here", false, EXmlParseError_None, nullptr},
        {L"<a x=\"1\" y='2' z=3 w />rest", true, EXmlParseError_None, L"<a x=\"1\" y=\"2\" z=\"3\" w=\"\" />"},
        {L"<a>t&lt;</a>", false, EXmlParseError_None, L"<a>t&lt;</a>"},
        {L"<a / >", false, EXmlParseError_NotClosed, nullptr},
        {L"<a><b></c></a>", false, EXmlParseError_NotWellFormed, L"<a><b/></a>"},
        {L"<a></a", false, EXmlParseError_NoCloseName, nullptr},
        {L"<a b", false, EXmlParseError_AttributeError, nullptr},
        {L"<a x=\"open", false, EXmlParseError_None, nullptr},
        {L"<?xml version=\"1.0\"?><!-- c --><r>v</r>", false, EXmlParseError_None, L"<r>v</r>"},
        {L"<r><!-- note --><![CDATA[<raw>]]></r>", false, EXmlParseError_None,
         L"<r><!-- note --><![CDATA[<raw>]]></r>"},
        {L"<r><!-- never closed", false, EXmlParseError_None, nullptr},
        {L"<?pi never closed", false, EXmlParseError_None, nullptr},
        {L"<a><b>open at the end", false, EXmlParseError_None, L"<a><b>open at the end</b></a>"},
        // Tag names are not validated: a context tag of the file helpers reads back.
        {L"<x::y()>v</x::y()>", false, EXmlParseError_None, L"<x::y()>v</x::y()>"},
    };
    for (const ParseCase& c : cases) {
        XmlNode node;
        XmlReadOptions options;
        // A null result covers both the end of the text and a failure, so the error fields are
        // needed to tell them apart.
        const wchar_t* position = node.Load(c.text, options);
        EXPECT_EQ(position != nullptr, c.expectPosition) << c.text;
        EXPECT_EQ(options.nErrorKind, c.errorKind) << c.text;
        EXPECT_EQ(options.bError, c.errorKind != EXmlParseError_None) << c.text;
        // After an error the part read so far stays in the tree: with b closed by c, both a and b
        // can still be written.
        if (c.rewritten) {
            EXPECT_EQ(Write(node, false), c.rewritten) << c.text;
        }
    }
}

TEST(XmlNodeParser, ErrorTextsNameTheElements) {
    XmlNode node;
    XmlReadOptions options;
    node.Load(L"<outer><b></c></outer>", options);
    EXPECT_EQ(options.strError, L"'<b> ... </c>' is not wel-formed.");
    XmlNode again;
    XmlReadOptions second;
    again.Load(L"<a></a", second);
    // Only the closing bracket is missing, and the message names the element that was waiting for
    // it.
    EXPECT_EQ(second.strError, L"it must be closed with </a>");
}

TEST(XmlNodeParser, ForceParseSkipsAMismatchedClosingTagAndAFormFeedIsAName) {
    XmlNode node;
    XmlReadOptions options;
    options.bForceParse = true;
    // The stray closing tag for x is ignored and b stays open, so c becomes a child of b instead
    // of its sibling.
    node.Load(L"<a><b></x><c/></b></a>", options);
    EXPECT_FALSE(options.bError);
    EXPECT_EQ(Write(node, false), L"<a><b><c/></b></a>");

    // A form feed in a closing tag is its name, as in an opening one, not blank.
    node.Load(L"<r><\f>text</\f><b>more</b></r>", options);
    EXPECT_FALSE(options.bError);
    // The previous load left one child in this node, so a count of two also shows that Load
    // discards earlier content.
    ASSERT_EQ(node.ChildCount(), 2u);  // b follows the element the closing tag ended
    EXPECT_EQ(node.Children()[0]->name, L"\f");
    EXPECT_EQ(node.Children()[0]->value, L"text");
    EXPECT_EQ(node.Children()[1]->value, L"more");
    // Blanks that end a name in a start tag are still skipped before a closing name.
    node.Load(L"<a>1</ \t\r\na>", options);
    EXPECT_EQ(node.value, L"1");
}

TEST(XmlNodeParser, WhiteSpaceAloneAmongChildrenIsLayoutAndOtherTextIsKeptWhole) {
    XmlNode node;
    XmlReadOptions options;
    node.Load(L"<a>\r\n\t<b>1</b>\r\n</a>", options);
    ASSERT_EQ(node.ChildCount(), 1u);
    // The line breaks around b are dropped because a has a child and holds nothing but blanks.
    // Otherwise each write would add layout to text read as content.
    EXPECT_EQ(node.value, L"");
    EXPECT_EQ(node.Children()[0]->value, L"1");
    // A leaf keeps its white space, an element with children its text untrimmed.
    node.Load(L"<a><b> \t </b>\r\n\t<c/> tail </a>", options);
    ASSERT_EQ(node.ChildCount(), 2u);
    EXPECT_EQ(node.value, L" tail ");
    EXPECT_EQ(node.Children()[0]->value, L" \t ");

    XmlNode trimmed;
    XmlReadOptions trimming;
    // Trimming also strips the leaf, which by default would keep the blanks around 1.
    trimming.bTrim = true;
    trimmed.Load(L"<a>\r\n\t<b> 1 </b>\r\n</a>", trimming);
    EXPECT_EQ(trimmed.value, L"");
    EXPECT_EQ(trimmed.Children()[0]->value, L"1");
}

TEST(XmlNodeParser, WriteAndReadRoundTripsAreStableForEveryShapeOfText) {
    struct Case {
        const char* what;
        const wchar_t* xml;
    } cases[] = {
        {"nested elements with layout", L"<a>\r\n\t<b>1</b>\r\n\t<c><d/></c>\r\n</a>"},
        {"an element with only a child", L"<errorcode><x/></errorcode>"},
        {"text after children", L"<m><c>1</c>  tail \t</m>"},
        {"text before children", L"<m>head<c>1</c></m>"},
        {"white space in a leaf", L"<a><b>\r\n\t</b></a>"},
        {"a NUL in text and attribute", L"<a x=\"1&#0;2\">one&#0;two<b>&#0;</b></a>"},
    };
    for (const Case& c : cases) {
        XmlNode node;
        XmlReadOptions options;
        node.Load(c.xml, options);
        ASSERT_FALSE(options.bError) << c.what;
        // The comparison starts from the first output, not from the source, because writing may
        // normalise the layout. From then on nothing may change.
        const std::wstring first = Write(node);
        std::wstring text = first;
        // A single stray blank gained per hop would pile up over a hundred hops and show in the
        // final comparison.
        for (int hop = 0; hop < 100; ++hop) {
            XmlNode next;
            XmlReadOptions again;
            // Load takes a terminated string, so a raw NUL in the output would cut the document
            // short here. That is why the writer must encode it.
            next.Load(text.c_str(), again);
            text = Write(next);
        }
        EXPECT_EQ(text, first) << c.what;
    }
    XmlNode node;
    XmlReadOptions options;
    node.Load(L"<errorcode><x/></errorcode>", options);
    EXPECT_EQ(node.value, L"");
    XmlNode hopped;
    hopped.Load(Write(node).c_str(), options);
    EXPECT_EQ(hopped.value, L"");
}

TEST(XmlEntities, ANulTravelsAsACharacterReferenceAndNumericReferencesAreRead) {
    const XmlEntityTable& table = XmlEntityTable::Default();
    // The explicit length keeps the characters after the NUL, which the plain literal constructor
    // would lose.
    const std::wstring withNul(L"a\0b<", 4);
    EXPECT_EQ(table.Encode(withNul), L"a&#0;b&lt;");
    EXPECT_EQ(table.Decode(table.Encode(withNul)), withNul);
    // Decimal 65 is A, hexadecimal 42 is B and 63 is c; the x may be in either case.
    EXPECT_EQ(table.Decode(L"&#65;&#x42;&#X63;&#0;"), std::wstring(L"ABc\0", 4));
    // Anything short of a whole reference stays text.
    EXPECT_EQ(table.Decode(L"&#; &#x; &#12 &#xZ1; &#1114112;"), L"&#; &#x; &#12 &#xZ1; &#1114112;");
}

TEST(XmlNodeParser, EscapeCharacterHidesTheNextCharacterFromTheScanner) {
    XmlNode node;
    XmlReadOptions options;
    options.chEscape = L'\\';
    // The backslash is removed and the character after it is taken literally, so the inner quote
    // does not end the attribute and the less-than sign opens no tag.
    node.Load(L"<a x=\"q\\\"r\">t\\<u</a>", options);
    ASSERT_EQ(node.Attributes().size(), 1u);
    EXPECT_EQ(node.Attributes()[0]->value, L"q\"r");
    EXPECT_EQ(node.value, L"t<u");
}

TEST(XmlNodeParser, NestingBeyondTheLimitIsAParseError) {
    auto nested = [](int levels) {
        std::wstring text;
        for (int i = 0; i < levels; ++i) text += L"<n>";
        for (int i = 0; i < levels; ++i) text += L"</n>";
        return text;
    };
    XmlNode ok;
    XmlReadOptions okOptions;
    // The limit is inclusive: a document nested exactly kMaxDepth levels deep still loads.
    ok.Load(nested(XmlReadOptions::kMaxDepth).c_str(), okOptions);
    EXPECT_FALSE(okOptions.bError);

    XmlNode deep;
    XmlReadOptions deepOptions;
    // Input this deep must end in an ordinary parse error with a null position, whatever its size.
    EXPECT_EQ(deep.Load(nested(100000).c_str(), deepOptions), nullptr);
    EXPECT_EQ(deepOptions.nErrorKind, EXmlParseError_TooDeep);
}

TEST(XmlNodeTree, CopyBranchIsDeepAndRelinksParents) {
    XmlNode source;
    source.name = L"s";
    source.AddAttribute(L"k", L"v");
    // AddChild returns the new node, so g becomes a child of c and the copy has two levels to
    // reproduce.
    source.AddChild(L"c", L"1")->AddChild(L"g", L"2");
    XmlNode copy;
    copy.CopyBranch(source);
    // Changing the source after the copy shows that the nodes are not shared: the copy still
    // writes 1.
    source.Children()[0]->value = L"changed";
    EXPECT_EQ(Write(copy, false), L"<s k=\"v\" ><c><g>2</g>1</c></s>");
    XmlNode* child = copy.Children()[0];
    // Parent pointers must lead into the copy at every level; one left on the source would dangle
    // once the source is destroyed.
    EXPECT_EQ(child->parent, &copy);
    EXPECT_EQ(child->Children()[0]->parent, child);
    EXPECT_EQ(copy.Attributes()[0]->parent, &copy);
    EXPECT_EQ(copy.FindChildren(L"c").size(), 1u);
    // Child names are compared with case, so the capital C finds nothing.
    EXPECT_TRUE(copy.FindChildren(L"C").empty());
}

}  // namespace
