/*
 * Covers the text helpers that split, join, convert and expand strings, and the one that turns any
 * text into a kernel object name. Most cases compare a short input with its exact output.
 * Splitting and joining are deliberately not inverses, since empty parts survive a join but not a
 * split.
 */
#include "common/JString.h"

#include <gtest/gtest.h>

#include "common/JException.h"
#include "common/JSystem.h"

namespace {

using Tokens = std::vector<std::wstring>;

// Each character of the separator string splits on its own, so ",;" cuts a;b,c into three tokens.
// Null separators are accepted while there is no text to split, but with text present both null
// and empty separators throw.
TEST(CJStringHelper, TokenizeTreatsSeparatorsAsASetAndNeverYieldsEmptyTokens) {
    struct Case {
        const wchar_t* text;
        const wchar_t* separators;
        Tokens expected;
    } cases[] = {
        {L",a,,b,", L",", {L"a", L"b"}},
        {L"a;b,c", L",;", {L"a", L"b", L"c"}},
        {L"", nullptr, {}},
        {L",,,", L",", {}},
        {L"abc", L",", {L"abc"}},
    };
    for (const Case& c : cases) EXPECT_EQ(CJStringHelper::TokenizeString(c.text, c.separators), c.expected) << c.text;
    for (const wchar_t* bad : {static_cast<const wchar_t*>(nullptr), L""}) {
        try {
            CJStringHelper::TokenizeString(L"abc", bad);
            ADD_FAILURE();
        } catch (const CJException& e) {
            EXPECT_TRUE(e.HasErrorCode(L"errorcode", ERR_INVALID_PARAMETER));
        }
    }
}

TEST(CJStringHelper, UnTokenizeKeepsEmptyElementsAndSplittingDropsThem) {
    EXPECT_EQ(CJStringHelper::UnTokenizeString({L"a", L"", L"b"}, L","), L"a,,b");
    EXPECT_EQ(CJStringHelper::UnTokenizeString({L"one"}, L","), L"one");
    EXPECT_EQ(CJStringHelper::UnTokenizeString({}, L","), L"");
    EXPECT_EQ(CJStringHelper::UnTokenizeString({L"a", L"b"}, nullptr), L"ab");
    // The join would give a,,b from three elements, but the split has already dropped the empty
    // one, leaving a,b.
    EXPECT_EQ(CJStringHelper::UnTokenizeString(CJStringHelper::TokenizeString(L"a,,b", L","), L","), L"a,b");
}

TEST(CJStringHelper, MultiByteConversionReplacesOnlyTheInvalidBytes) {
    // A length of 0 means the text runs up to its terminator.
    EXPECT_EQ(CJStringHelper::MultiByteToString("\xC3\xA9", 0, CP_UTF8), L"\u00e9");
    // C3 announces a two-byte sequence but 28 cannot continue it, so only C3 becomes the
    // replacement character and the bracket is kept.
    EXPECT_EQ(CJStringHelper::MultiByteToString("\xC3\x28z", 0, CP_UTF8), L"\uFFFD(z");
    // Even with an explicit length of 3, the result ends at the embedded NUL.
    EXPECT_EQ(CJStringHelper::MultiByteToString("A\0B", 3, CP_UTF8), L"A");
    EXPECT_EQ(CJStringHelper::MultiByteToString("", 0, CP_UTF8), L"");

    CJBufMalloc buffer;
    CJStringHelper::StringToMultiByte(L"\u00e9", buffer, CP_UTF8);
    // The size counts the two encoded bytes only, without a terminator.
    ASSERT_EQ(buffer.GetSize(), 2);
    EXPECT_EQ(buffer.GetData()[0], 0xC3);
    EXPECT_EQ(buffer.GetData()[1], 0xA9);
    CJStringHelper::StringToMultiByte(L"", buffer, CP_UTF8);
    EXPECT_EQ(buffer.GetSize(), 0);
}

TEST(CJStringHelper, NewlinesIntegersAndEnvironment) {
    for (const wchar_t* text : {L"a\nb", L"a\rb", L"a\r\nb"})
        EXPECT_EQ(CJStringHelper::ConvertNewlinesTo(text, L"\r\n"), L"a\r\nb") << text;
    // The first CR stands alone and the following CR LF is one newline, so the result has two
    // newlines, not three.
    EXPECT_EQ(CJStringHelper::ConvertNewlinesTo(L"a\r\r\nb", L"\r\n"), L"a\r\n\r\nb");
    EXPECT_EQ(CJStringHelper::IntToString(-5), L"-5");
    std::wstring text = L"id=";
    EXPECT_EQ(CJStringHelper::AppendInt(text, 42), L"id=42");

    // The expanded text has 40002 characters, which must come back whole rather than cut to a
    // fixed buffer.
    std::wstring longValue(40000, L'x');
    SetEnvironmentVariableW(L"CORVANE_TEST_LONG", longValue.c_str());
    EXPECT_EQ(CJStringHelper::ExpandEnvironmentVariables(L"<%CORVANE_TEST_LONG%>"), L"<" + longValue + L">");
    EXPECT_EQ(CJStringHelper::ExpandEnvironmentVariables(L"%CORVANE_TEST_UNDEFINED%"), L"%CORVANE_TEST_UNDEFINED%");
}

TEST(CJSystem, KernelObjectNames) {
    struct Case {
        std::wstring name;
        bool global;
        std::wstring expected;
    } cases[] = {
        {L"c:\\Logs\\my file.log", true, L"Global\\C__LOGS_MY_FILE_LOG"},
        {L"c:\\Logs\\my file.log", false, L"C__LOGS_MY_FILE_LOG"},
        {L"\u00e9t\u00e9-9", false, L"\u00e9T\u00e9_9"},
        {L"", true, L"Global\\"},
        {L"", false, L""},
    };
    // Each case is taken by value because MakeKernelObjectName rewrites its argument in place.
    for (Case c : cases) {
        CJSystem::MakeKernelObjectName(c.name, c.global);
        EXPECT_EQ(c.name, c.expected);
    }
    // The name has 300 characters and the limit is 260 including any prefix. Characters are
    // dropped from the front: the local name keeps the last 260, and the global one keeps 253
    // after the seven characters of its prefix.
    std::wstring longName(40, L'a');
    longName += std::wstring(260, L'b');
    std::wstring local = longName, global = longName;
    CJSystem::MakeKernelObjectName(local, false);
    CJSystem::MakeKernelObjectName(global, true);
    EXPECT_EQ(local, std::wstring(260, L'B'));
    EXPECT_EQ(global, L"Global\\" + std::wstring(253, L'B'));
}

}  // namespace
