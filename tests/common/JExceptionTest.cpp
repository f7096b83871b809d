/*
 * Pins down how a CJException chain behaves as an XML tree of errorentry elements, ordered from
 * the original failure outwards. The first tests cover writing, parsing and copying that tree, the
 * cleaning of context tags and the readable text built from it. The later ones throw through the
 * JTRY and JCATCH macros and check which entries each handler adds. The COM tests then carry a
 * chain across a method boundary as E_EXCEPTION_XML plus the thread's error information and
 * rebuild it on the other side. Entries coded ERR_STACKTRACE only mark the path; the failure
 * entries decide the HRESULT and receive added context.
 */
#include "common/JException.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/Host.h"

namespace {

// Also compared with the source file that the handler macros record for code in this file, so
// renaming the file means changing this string.
const std::wstring kFile = L".\\JExceptionTest.cpp";

CJException OneEntryChain() { return CJException(L"Bad <value> & \"more\"", 1010, kFile, 12, L"CJTest::Raise"); }

// Fixes the exact layout: each element starts on a new line, indented by one tab per level, and
// nothing follows the closing tag. In the description the quotes and the greater-than sign are
// escaped too.
TEST(CJExceptionXml, OneEntryChainIsWrittenByteForByte) {
    EXPECT_EQ(OneEntryChain().ToXML(),
              L"\r\n<error>"
              L"\r\n\t<errorentry>"
              L"\r\n\t\t<description>Bad &lt;value&gt; &amp; &quot;more&quot;</description>"
              L"\r\n\t\t<errorcode>1010</errorcode>"
              L"\r\n\t\t<sourcefile>.\\JExceptionTest.cpp</sourcefile>"
              L"\r\n\t\t<sourceline>12</sourceline>"
              L"\r\n\t\t<sourcefunction>CJTest::Raise</sourcefunction>"
              L"\r\n\t</errorentry>"
              L"\r\n</error>");
}

TEST(CJExceptionXml, EmptyChain) {
    CJException empty;
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_EQ(empty.GetHRESULT(), S_OK);
    EXPECT_EQ(empty.ToXML(), L"\r\n<error/>");
    // Even without entries the stack trace heading is written, so the full text is never an empty
    // string.
    EXPECT_EQ(empty.GetFullText(), L"\nStack trace:\n");
}

TEST(CJExceptionXml, RoundTripKeepsEveryEntryAndSpecialCharacters) {
    CJException chain = OneEntryChain();
    chain.AddInfo(L"Registry key", L"HKEY_CURRENT_USER\\x<y>");
    chain.AddEntry(CJException::GetRethrowDescription(), ERR_STACKTRACE, kFile, 20, L"CJTest::Outer");
    CJException back;
    back.FromXML(chain.ToXML());
    EXPECT_EQ(back.GetFullText(), chain.GetFullText());
    // 1010 is a positive code and no failure HRESULT, so the chain reports E_FAIL. The stack entry
    // added last does not count.
    EXPECT_EQ(back.GetHRESULT(), E_FAIL);
    EXPECT_EQ(back.ToXML(), chain.ToXML());
}

TEST(CJExceptionXml, AChainComesOutOfAHundredHopsExactlyAsItWentIn) {
    CJException built = OneEntryChain();
    built.AddInfo(L"Registry key", L"HKEY_CURRENT_USER\\x<y>");
    // The leading space and trailing tab would be lost if parsing trimmed text.
    built.AddEntry(L" padded text\t", E_ACCESSDENIED);
    built.AddEntry(CJException::GetRethrowDescription(), ERR_STACKTRACE, kFile, 20, L"CJTest::Outer");
    CJException received;
    // Here errorcode holds an element instead of text. The line breaks and tabs that ToXML writes
    // around such a child must not be read back as its value, or the XML would change from hop to
    // hop.
    received.FromXML(L"<error><errorentry><description>d</description><errorcode><x/></errorcode>"
                     L"</errorentry></error>");
    for (const CJException* original : {&built, &received}) {
        const std::wstring xml = original->ToXML();
        CJException hop(*original);
        for (int i = 0; i < 100; ++i) {
            CJException next;
            next.FromXML(hop.ToXML());
            // Needs a deep copy, because next is destroyed at the end of each pass.
            hop = next;
        }
        EXPECT_EQ(hop.ToXML(), xml);
        EXPECT_EQ(hop.GetFullText(), original->GetFullText());
        EXPECT_EQ(hop.GetHRESULT(), original->GetHRESULT());
    }
    ASSERT_EQ(received.Root().Children().size(), 1u);
    EXPECT_EQ(received.Root().Children()[0]->FindChildren(L"errorcode")[0]->value, L"");
}

TEST(CJExceptionXml, TextWithANulTravelsWholeThroughTheErrorInformation) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // The explicit length keeps the constructor from stopping at the first NUL. The count of 23 is
    // 12 characters, a NUL, 9 characters and the literal's own terminator, so the string has one
    // NUL inside and one at its end, and both must survive.
    const std::wstring withNul(L"from another\0component", 23);
    CJException chain(withNul, ERR_UNDEFINED, kFile, 1, L"A::Raise");
    chain.AddInfo(L"detail", std::wstring(L"x\0y", 3));
    chain.AddEntry(CJException::GetRethrowDescription(), ERR_STACKTRACE, kFile, 2, L"A::Pass");
    chain.AddEntry(L"Access is denied.", E_ACCESSDENIED, kFile, 3, L"A::Method");
    jerror::SetErrorInfoFromChain(chain, GUID_NULL, IID_IDispatch);
    IErrorInfo* info = nullptr;
    // GetErrorInfo hands over the thread's error object and clears it, so it can be fetched once;
    // the test owns the reference and releases it after building the chain.
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    CJException received(E_EXCEPTION_XML, info);
    info->Release();
    auto entries = received.Root().FindChildren(L"errorentry");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]->FindChildren(L"description")[0]->value, withNul);
    EXPECT_EQ(entries[0]->FindChildren(L"detail")[0]->value, std::wstring(L"x\0y", 3));
    // The last failure entry sets the HRESULT, not the first one with ERR_UNDEFINED.
    EXPECT_EQ(received.GetHRESULT(), E_ACCESSDENIED);
    EXPECT_EQ(received.ToXML(), chain.ToXML());
    CoUninitialize();
}

// The table shows the cleaning rules. Spaces, less-than signs and ampersands vanish, while a
// greater-than sign, a slash or a control character becomes one underscore each, so a CR LF pair
// gives two. A name left empty becomes a single underscore, and a leading question or exclamation
// mark gets one in front, since XML would otherwise read a processing instruction or declaration.
// Letters outside ASCII stay.
TEST(CJExceptionEntries, EveryContextTagBecomesAValidElementNameAndKeepsItsText) {
    struct Case {
        const wchar_t* tag;
        const wchar_t* name;
    } cases[] = {
        {L"Registry key", L"Registrykey"},
        {L"CJFileUtilities::ConcatPathname() str1", L"CJFileUtilities::ConcatPathname()str1"},
        {L"a>b", L"a_b"},
        {L"path/name", L"path_name"},
        {L"tab\there", L"tab_here"},
        {L"two\r\nlines", L"two__lines"},
        {L"form\ffeed", L"form_feed"},
        {L"", L"_"},
        {L"<&", L"_"},
        {L"?instruction", L"_?instruction"},
        {L"!comment", L"_!comment"},
        {L"Größe", L"Größe"},
    };
    for (const Case& c : cases) {
        CJException chain = OneEntryChain();
        chain.AddInfo(c.tag, L"the text");
        CJException back;
        back.FromXML(chain.ToXML());
        XmlNode* failure = back.GetLastEntry(true);
        ASSERT_NE(failure, nullptr);
        auto found = failure->FindChildren(c.name);
        ASSERT_EQ(found.size(), 1u) << "tag \"" << platform::ToUtf8(c.tag) << "\"";
        EXPECT_EQ(found[0]->value, L"the text");
        EXPECT_EQ(back.ToXML(), chain.ToXML());
    }
    CJException chain = OneEntryChain();
    // Built with a length so that the NUL reaches AddInfo, where it is replaced like other control
    // characters and does not cut the tag short.
    chain.AddInfo(std::wstring(L"a\0b", 3), L"after a NUL");
    EXPECT_EQ(chain.GetLastEntry(true)->FindChildren(L"a_b").size(), 1u);
}

TEST(CJExceptionXml, UnparsableTextGivesAnEmptyOrPartialChain) {
    CJException none;
    none.FromXML(L"no xml at all");
    EXPECT_TRUE(none.IsEmpty());
    CJException partial;
    // The entry is complete before the mismatched closing tag, so it is kept although the rest of
    // the document fails to parse.
    partial.FromXML(L"<error><errorentry><description>d</description><errorcode>5</errorcode></errorentry><x></y>");
    EXPECT_EQ(partial.GetHRESULT(), E_FAIL);
    EXPECT_EQ(partial.ToString(0), L"d\n");
}

TEST(CJExceptionText, TwoStackEntriesAndContextInTheFullText) {
    // ERROR_FILE_NOT_FOUND is 2, which makes the HRESULT 0x80070002, printed below as the signed
    // decimal -2147024894.
    CJException chain(L"File missing", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), L".\\JFile.cpp", 40,
                      L"CJFile::OpenEx");
    chain.AddEntry(CJException::GetRethrowDescription(), ERR_STACKTRACE, L".\\JFile.cpp", 50, L"CJFile::Open");
    // Identical to the entry before it, and the expected trace shows that line just once. The
    // trace runs from the outermost method to the innermost, the reverse of the order in which
    // entries are added.
    chain.AddEntry(CJException::GetRethrowDescription(), ERR_STACKTRACE, L".\\JFile.cpp", 50, L"CJFile::Open");
    chain.AddInfo(L"File", L"C:\\x 100%");
    EXPECT_EQ(chain.GetFullText(),
              L"File missing\n"
              L"\terrorcode:\t-2147024894\n"
              L"\tFile:\tC:\\x 100%\n"
              L"\n"
              L"Stack trace:"
              L"\n\t.\\JFile.cpp(50) : CJFile::Open"
              L"\n\t.\\JFile.cpp(40) : CJFile::OpenEx"
              L"\n");
    // Without bit 1 only the outermost failure entry is described.
    chain.AddEntry(L"Outer failure", 2014, L".\\JRegistry.cpp", 7, L"CJRegistry::GetStringValue");
    EXPECT_EQ(chain.ToString(0), L"Outer failure\n");
    // With bit 1 set both failures appear, the outermost first, each with its context. The
    // errorcode line belongs to GetFullText and is absent here.
    EXPECT_EQ(chain.ToString(1), L"Outer failure\nFile missing\n\tFile:\tC:\\x 100%\n");
}

TEST(CJExceptionEntries, ContextGoesToTheLastFailureEntryWithItsTagCleaned) {
    CJException chain = OneEntryChain();
    chain.AddEntry(CJException::GetRethrowDescription(), ERR_STACKTRACE, kFile, 1, L"A::B");
    chain.AddEntry(CJException::GetRethrowDescription(), ERR_STACKTRACE, kFile, 2, L"A::C");
    chain.AddInfo(L"Registry key", L"k");
    // The third argument selects hexadecimal, so 255 is stored as 0xFF.
    chain.AddInfo(L"Value<&", 255, true);
    XmlNode* failure = chain.GetLastEntry(true);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->FindChildren(L"Registrykey").size(), 1u);
    ASSERT_EQ(failure->FindChildren(L"Value").size(), 1u);
    EXPECT_EQ(failure->FindChildren(L"Value")[0]->value, L"0xFF");
    EXPECT_EQ(CJException::GetErrorCode(chain.GetLastEntry(false)), ERR_STACKTRACE);

    // With stack entries alone there is no failure to attach context to, so AddInfo leaves the
    // entry unchanged, and the HRESULT is S_OK although the chain is not empty.
    CJException onlyStack(L"Stacktrace.", ERR_STACKTRACE, kFile, 3, L"A::D");
    onlyStack.AddInfo(L"Registry key", L"k");
    EXPECT_TRUE(onlyStack.Root().Children()[0]->FindChildren(L"Registrykey").empty());
    EXPECT_EQ(onlyStack.GetHRESULT(), S_OK);
}

TEST(CJExceptionEntries, HasErrorCodeInDecimalAndHexadecimal) {
    CJException denied(L"Access is denied.", E_ACCESSDENIED, kFile, 1, L"A::B");
    EXPECT_EQ(denied.GetHRESULT(), E_ACCESSDENIED);
    EXPECT_TRUE(denied.HasErrorCode(L"errorcode", E_ACCESSDENIED));
    CJException hex;
    hex.FromXML(L"<error><errorentry><description>x</description><errorcode>0xC798</errorcode></errorentry></error>");
    // The code is compared as a number, not as text: 0xC798 is 51096.
    EXPECT_TRUE(hex.HasErrorCode(L"errorcode", 51096));
    EXPECT_FALSE(hex.HasErrorCode(L"errorcode", 51032));
    EXPECT_FALSE(hex.HasErrorCode(L"other", 51096));
}

TEST(CJExceptionEntries, CopiesAreDeepAndAppendEntriesCopiesOnlyEntries) {
    CJException original = OneEntryChain();
    CJException copy(original);
    copy.AddInfo(L"Extra", L"1");
    EXPECT_NE(copy.GetFullText(), original.GetFullText());
    CJException assigned;
    assigned = original;
    EXPECT_EQ(assigned.ToXML(), original.ToXML());
    CJException merged(L"Own", 1006, kFile, 5, L"A::Own");
    merged.AppendEntries(original);
    // Appending a chain to itself must copy only the entries present at the start, not chase its
    // own growing list. One own entry plus one from original makes 2, doubled to 4.
    merged.AppendEntries(merged);
    EXPECT_EQ(merged.Root().FindChildren(L"errorentry").size(), 4u);
    merged.Clear();
    EXPECT_TRUE(merged.IsEmpty());
    EXPECT_EQ(merged.ToXML(), L"\r\n<error/>");
}

// ---- Handler chain ----

void Inner(int kind) {
    JTRY {
        switch (kind) {
            case 0: throw std::runtime_error("boom");
            case 1: throw "narrow";
            case 2: throw L"wide";
            case 3: throw 42;
            // An int stands for any type without a handler of its own and ends up as
            // ERR_UNHANDLED_EXCEPTION.
            case 4: JTHROW_CODE(ERR_INVALID_PARAMETER, L"CJTest::Inner");
            default: _com_issue_error(E_NOINTERFACE);
        }
    }
    JCATCH(L"CJTest::Inner")
}

TEST(CJExceptionHandlers, EveryKindOfFailureBecomesAChainWithItsCode) {
    struct Case {
        int kind;
        LONG code;
        const wchar_t* description;
        // Foreign exceptions get their first entry in the handler itself, giving 1. A chain raised
        // by JTHROW_CODE already has an entry and the handler adds a stack entry, giving 2; a
        // _com_error also ends with 2.
        std::size_t entries;
    } cases[] = {
        {0, ERR_STD_EXCEPTION, L"std exception caught: boom", 1},
        {1, ERR_CHAR_EXCEPTION, L"char* exception caught: narrow", 1},
        {2, ERR_WCHAR_EXCEPTION, L"wchar_t* exception caught: wide", 1},
        {3, ERR_UNHANDLED_EXCEPTION, L"Unhandled exception caught (Possibly caused by access violation)", 1},
        {4, ERR_INVALID_PARAMETER, L"Invalid function parameter.", 2},
        {5, E_NOINTERFACE, nullptr, 2},
    };
    for (const Case& c : cases) {
        try {
            Inner(c.kind);
            ADD_FAILURE() << "no throw for " << c.kind;
        } catch (const CJException& e) {
            EXPECT_EQ(e.Root().FindChildren(L"errorentry").size(), c.entries) << c.kind;
            XmlNode* failure = e.GetLastEntry(true);
            ASSERT_NE(failure, nullptr);
            EXPECT_EQ(CJException::GetErrorCode(failure), c.code) << c.kind;
            // A null description in the table means the text is not compared.
            if (c.description) {
                EXPECT_EQ(failure->FindChildren(L"description")[0]->value, c.description);
            }
            XmlNode* last = e.GetLastEntry(false);
            EXPECT_EQ(last->FindChildren(L"sourcefunction")[0]->value, L"CJTest::Inner");
            EXPECT_EQ(last->FindChildren(L"sourcefile")[0]->value, kFile);
        }
    }
}

void Outer() {
    JTRY { Inner(4); }
    JCATCH(L"CJTest::Outer")
}

TEST(CJExceptionHandlers, EachMethodPassedAddsOneStackEntry) {
    try {
        Outer();
        FAIL();
    } catch (const CJException& e) {
        auto entries = e.Root().FindChildren(L"errorentry");
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[1]->FindChildren(L"sourcefunction")[0]->value, L"CJTest::Inner");
        EXPECT_EQ(entries[2]->FindChildren(L"sourcefunction")[0]->value, L"CJTest::Outer");
        EXPECT_EQ(entries[2]->FindChildren(L"description")[0]->value, L"Stacktrace.");
        // ERR_INVALID_PARAMETER, like 1010, is reported as E_FAIL; the two stack entries do not
        // change that.
        EXPECT_EQ(e.GetHRESULT(), E_FAIL);
    }
}

// A COM class's method, as the boundary macro expects it.
struct FakeComClass {
    static const CLSID& GetObjectCLSID() { return GUID_NULL; }
    HRESULT Method(int kind) {
        JTRY {
            if (kind == 0) Inner(4);
            if (kind == 1) throw std::bad_alloc();
            return S_OK;
        }
        // Nothing follows the handler, so the macro itself has to return the HRESULT. No exception
        // may leave a COM method, which is why this differs from JCATCH, whose chain travels on to
        // the caller.
        JCATCH_COM(L"FakeComClass::Method", IID_IDispatch)
    }
};

TEST(CJExceptionHandlers, ComBoundaryPutsTheChainIntoErrorInfoAndCallerRebuildsIt) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    FakeComClass object;
    HRESULT hr = object.Method(0);
    // This code tells the caller that the error information holds a whole chain and not just a
    // description.
    ASSERT_EQ(hr, E_EXCEPTION_XML);
    IErrorInfo* info = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    GUID iid{};
    info->GetGUID(&iid);
    // The interface id given to JCATCH_COM must arrive in the error information.
    EXPECT_EQ(iid, IID_IDispatch);
    CJException rebuilt(hr, info);
    info->Release();
    auto entries = rebuilt.Root().FindChildren(L"errorentry");
    ASSERT_EQ(entries.size(), 3u);  // the raise, Inner's and the method's own entry
    EXPECT_EQ(entries[2]->FindChildren(L"sourcefunction")[0]->value, L"FakeComClass::Method");

    // A failure that cannot become a chain still leaves as an HRESULT.
    EXPECT_EQ(object.Method(1), E_EXCEPTION_XML);
    CoUninitialize();
}

TEST(CJExceptionCom, OtherHResultsGetOneEntryFromTheirDescriptionOrTheSystemText) {
    CJException plain(E_NOINTERFACE, nullptr);
    ASSERT_EQ(plain.Root().FindChildren(L"errorentry").size(), 1u);
    EXPECT_EQ(plain.GetHRESULT(), E_NOINTERFACE);
    EXPECT_FALSE(plain.ToString(0).empty());

    CJException noInfo(E_EXCEPTION_XML, nullptr);
    // Without error information there is no chain to rebuild, so the result has no entries at all,
    // unlike the plain HRESULT above, which still gets one.
    EXPECT_TRUE(noInfo.IsEmpty());

    ICreateErrorInfo* create = nullptr;
    ASSERT_EQ(CreateErrorInfo(&create), S_OK);
    // Writable arrays are needed because the ICreateErrorInfo setters take non-const strings.
    wchar_t description[] = L"Described by the callee";
    wchar_t help[] = L"callee.cpp";
    create->SetDescription(description);
    create->SetHelpFile(help);
    IErrorInfo* info = nullptr;
    // The setters and getters are separate interfaces of one object, and each pointer holds its
    // own reference, so both are released below.
    create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
    CJException described(E_FAIL, info);
    info->Release();
    create->Release();
    EXPECT_EQ(described.ToString(0), L"Described by the callee\n");
    // The help file field is shown as the source file. Error information from such a callee has no
    // line or function, so the trace prints placeholders for them.
    EXPECT_NE(described.GetStackTrace().find(L"callee.cpp(Unknown line) : Unknown function"), std::wstring::npos);
}

}  // namespace
