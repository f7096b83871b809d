/*
 * Checks that CComBSTR and CComVariant own what they hold: strings are copied, moved and freed,
 * and interface pointers are counted. The string tests tell a real copy from a shared one by
 * comparing raw BSTR pointers. The variant tests follow ownership through the reference count of a
 * CountingFoo that lives on the stack and so can still be read after the last release.
 */
#include <gtest/gtest.h>

#include <string>

#include "AtlTestSupport.h"
#include "atl/ComBSTR.h"
#include "atl/ComVariant.h"

using atltest::CountingFoo;

TEST(ComBSTRTest, BuildsFromWideNarrowAndLengthAndCopiesIndependently) {
    CComBSTR wide(L"Grüße");
    CComBSTR narrow("Grüße");  // UTF-8 text
    EXPECT_EQ(5u, wide.Length());
    EXPECT_TRUE(wide == narrow);
    // The length wins over the terminator: 3 of the 6 characters are taken.
    CComBSTR part(3, L"abcdef");
    EXPECT_EQ(CComBSTR(L"abc"), part);
    CComBSTR copy(wide);
    EXPECT_NE(wide.m_str, copy.m_str);
    EXPECT_TRUE(copy == wide);
    CComBSTR empty;
    EXPECT_TRUE(!empty);
    EXPECT_TRUE(empty == L"");  // a null string reads as empty
    EXPECT_EQ(0u, empty.Length());
}

TEST(ComBSTRTest, AppendKeepsEmbeddedTextAndGrows) {
    CComBSTR s;
    EXPECT_EQ(S_OK, s.Append(L"ab"));
    EXPECT_EQ(S_OK, s.Append("c"));
    EXPECT_EQ(S_OK, s.Append(L'd'));
    EXPECT_EQ(S_OK, s.Append(CComBSTR(L"ef")));
    // The count of 2 stops the append after "gh", so the total is 2 + 1 + 1 + 2 + 2 + 1 = 9.
    EXPECT_EQ(S_OK, s.Append(L"ghXX", 2));
    s += L"!";
    EXPECT_EQ(CComBSTR(L"abcdefgh!"), s);
    EXPECT_EQ(9u, s.Length());
}

TEST(ComBSTRTest, OwnershipMovesOnlyThroughAttachDetachAndCopyTo) {
    CComBSTR s(L"text");
    BSTR out = nullptr;
    EXPECT_EQ(S_OK, s.CopyTo(&out));
    EXPECT_NE(s.m_str, out);
    EXPECT_EQ(std::wstring(L"text"), out);
    EXPECT_EQ(E_POINTER, s.CopyTo(static_cast<BSTR*>(nullptr)));
    // Detach empties s and leaves raw to the test. The Attach below then gives s the string in
    // out, so raw is the only one to free by hand.
    BSTR raw = s.Detach();
    EXPECT_TRUE(!s);
    s.Attach(out);
    EXPECT_EQ(out, s.m_str);
    SysFreeString(raw);

    // Taking the address yields the inner BSTR slot, so the string stored through it belongs to
    // filled and needs no SysFreeString here.
    CComBSTR filled;
    *&filled = SysAllocString(L"given");  // an out parameter
    EXPECT_EQ(CComBSTR(L"given"), filled);
    CComBSTR ordered(L"a");
    EXPECT_TRUE(ordered < CComBSTR(L"b"));
    EXPECT_TRUE(ordered != CComBSTR(L"A"));
}

TEST(ComVariantTest, EveryConstructorGivesItsVariantType) {
    // Declared before the table so that it outlives it: the VT_UNKNOWN row still releases its
    // reference when the table is destroyed.
    CountingFoo foo;
    struct Case {
        CComVariant v;
        VARTYPE vt;
    } cases[] = {
        {CComVariant(L"wide"), VT_BSTR},
        {CComVariant("narrow"), VT_BSTR},
        {CComVariant(CComBSTR(L"b")), VT_BSTR},
        {CComVariant(true), VT_BOOL},
        {CComVariant(LONG(7)), VT_I4},
        {CComVariant(7), VT_I4},
        {CComVariant(7, VT_INT), VT_INT},
        {CComVariant(LONGLONG(1) << 40), VT_I8},
        {CComVariant(ULONGLONG(1) << 40), VT_UI8},
        {CComVariant(DWORD(7)), VT_UI4},
        {CComVariant(2.5), VT_R8},
        {CComVariant(2.5, VT_DATE), VT_DATE},
        {CComVariant(static_cast<IUnknown*>(foo.AsFoo())), VT_UNKNOWN},
    };
    for (const Case& c : cases) EXPECT_EQ(c.vt, c.v.vt);
    // These checks pick rows by index, counted from 0, so a new row belongs at the end of the
    // table.
    EXPECT_EQ(VARIANT_TRUE, cases[3].v.boolVal);
    EXPECT_EQ(7, cases[4].v.lVal);
    EXPECT_EQ(LONGLONG(1) << 40, cases[7].v.llVal);
    EXPECT_EQ(std::wstring(L"narrow"), cases[1].v.bstrVal);
    EXPECT_EQ(1u, foo.Refs());  // the variant holds one reference
}

TEST(ComVariantTest, ClearCopyAttachAndDetachMoveOwnershipExactly) {
    CountingFoo foo;
    {
        CComVariant a(static_cast<IUnknown*>(foo.AsFoo()));
        CComVariant b(a);
        EXPECT_EQ(2u, foo.Refs());
        EXPECT_TRUE(a == b);
        // A plain VARIANT has no destructor. Between Detach and Attach nothing would release its
        // reference automatically, and the steady count of 2 shows that it is moved, not copied.
        VARIANT raw;
        VariantInit(&raw);
        EXPECT_EQ(S_OK, b.Detach(&raw));
        EXPECT_EQ(VT_EMPTY, b.vt);
        EXPECT_EQ(2u, foo.Refs());
        CComVariant c;
        EXPECT_EQ(S_OK, c.Attach(&raw));
        EXPECT_EQ(VT_EMPTY, raw.vt);
        EXPECT_EQ(2u, foo.Refs());
        EXPECT_EQ(S_OK, c.Clear());
        EXPECT_EQ(1u, foo.Refs());
        c = a;
        EXPECT_EQ(2u, foo.Refs());
        c = 5;  // replacing the value releases the interface
        EXPECT_EQ(1u, foo.Refs());
    }
    EXPECT_EQ(0u, foo.Refs());
}

TEST(ComVariantTest, ChangeTypeAndCopyToConvert) {
    CComVariant n(42);
    EXPECT_EQ(S_OK, n.ChangeType(VT_BSTR));
    EXPECT_EQ(VT_BSTR, n.vt);
    EXPECT_EQ(std::wstring(L"42"), n.bstrVal);
    CComVariant back;
    // The two-argument form reads from n and stores the converted value in back.
    EXPECT_EQ(S_OK, back.ChangeType(VT_I4, &n));
    EXPECT_EQ(VT_I4, back.vt);
    EXPECT_EQ(42, back.lVal);
    BSTR text = nullptr;
    // back holds a VT_I4, so CopyTo must convert it to text; the new BSTR is the caller's to free.
    EXPECT_EQ(S_OK, back.CopyTo(&text));
    EXPECT_EQ(std::wstring(L"42"), text);
    SysFreeString(text);
    EXPECT_FALSE(CComVariant(1) == CComVariant(1, VT_INT));  // different types
    EXPECT_TRUE(CComVariant(L"x") == CComVariant("x"));
}
