/*
 * Checks the conversion between GUIDs and their braced registry text, and the creation of new
 * GUIDs. StringFromGUID2 is tested against fixed texts first; the Text helper built on it then
 * feeds the round trip through CLSIDFromString and the failure messages. The parsing tests run
 * IIDFromString beside CLSIDFromString, because both accept the same form but report bad text with
 * different codes.
 */
#include <gtest/gtest.h>

#include <cwchar>
#include <set>
#include <string>

#include "platform/Automation.h"
#include "platform/ComBase.h"
#include "platform/Host.h"

namespace {

constexpr GUID kSample = MakeGUID("6AA2AFA5-26CF-4E3D-8D87-6630498107A8");

// The text has 32 digits, 4 hyphens and 2 braces, so 38 characters, and the terminator makes 39.
// The returned count includes that terminator. EXPECT_EQ is needed here because ASSERT_EQ cannot
// be used in a function that returns a value.
std::wstring Text(const GUID& g) {
    OLECHAR buffer[39];
    EXPECT_EQ(StringFromGUID2(g, buffer, 39), 39);
    return buffer;
}

TEST(StringFromGUID2, WritesTheBracedUpperCaseForm) {
    struct Case {
        GUID guid;
        const wchar_t* text;
    } cases[] = {
        {GUID_NULL, L"{00000000-0000-0000-0000-000000000000}"},
        {IID_IUnknown, L"{00000000-0000-0000-C000-000000000046}"},
        {kSample, L"{6AA2AFA5-26CF-4E3D-8D87-6630498107A8}"},
        {MakeGUID("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"),
         L"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
        {MakeGUID("0000000a-000b-000c-0d0e-0f1011121314"),
         L"{0000000A-000B-000C-0D0E-0F1011121314}"},
    };
    for (const auto& c : cases) EXPECT_EQ(Text(c.guid), c.text);
}

TEST(StringFromGUID2, NeedsRoomForTheTerminator) {
    OLECHAR buffer[40];
    // The filler shows which elements were touched: none after the refused call, and none past the
    // terminator after the successful one.
    std::wmemset(buffer, L'#', 40);
    // 38 elements would hold the characters but not the terminator, so the call must fail with 0
    // rather than cut the text.
    EXPECT_EQ(StringFromGUID2(kSample, buffer, 38), 0);
    EXPECT_EQ(buffer[0], L'#');  // nothing written
    EXPECT_EQ(StringFromGUID2(kSample, buffer, 40), 39);
    EXPECT_EQ(buffer[38], L'\0');
    EXPECT_EQ(buffer[39], L'#');
}

TEST(CLSIDFromString, ReadsTheBracedFormInEitherCase) {
    const wchar_t* texts[] = {
        L"{6AA2AFA5-26CF-4E3D-8D87-6630498107A8}",
        L"{6aa2afa5-26cf-4e3d-8d87-6630498107a8}",
        L"{6aA2AfA5-26Cf-4e3D-8d87-6630498107A8}",
    };
    for (const wchar_t* text : texts) {
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromString(text, &clsid), S_OK) << platform::ToUtf8(text);
        EXPECT_EQ(clsid, kSample) << platform::ToUtf8(text);
        IID iid{};
        ASSERT_EQ(IIDFromString(text, &iid), S_OK);
        EXPECT_EQ(iid, kSample);
    }
}

TEST(CLSIDFromString, ReadsBackWhatStringFromGUID2Writes) {
    for (int i = 0; i < 100; ++i) {
        GUID g;
        ASSERT_EQ(CoCreateGuid(&g), S_OK);
        CLSID back{};
        ASSERT_EQ(CLSIDFromString(Text(g).c_str(), &back), S_OK);
        EXPECT_EQ(back, g);
    }
}

TEST(CLSIDFromString, NullOrEmptyTextIsTheNullGuid) {
    // Starting from a non-null GUID proves that the call really writes the null GUID; an output
    // left alone would still equal kSample.
    CLSID clsid = kSample;
    EXPECT_EQ(CLSIDFromString(nullptr, &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_NULL);
    clsid = kSample;
    EXPECT_EQ(CLSIDFromString(L"", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_NULL);
    IID iid = kSample;
    EXPECT_EQ(IIDFromString(L"", &iid), S_OK);
    EXPECT_EQ(iid, IID_NULL);
    // Valid text, so the missing output pointer alone causes the error.
    EXPECT_EQ(CLSIDFromString(L"{6AA2AFA5-26CF-4E3D-8D87-6630498107A8}", nullptr), E_INVALIDARG);
}

// Several entries keep the correct length of 38, such as the one with a misplaced hyphen, the one
// with a plus sign and the one with a space after the brace, so a length check alone would let
// them pass. A ProgID is refused as well: the text is parsed, not looked up as a name.
TEST(CLSIDFromString, RefusesEveryOtherForm) {
    const wchar_t* refused[] = {
        L"6AA2AFA5-26CF-4E3D-8D87-6630498107A8",     // no braces
        L"{6AA2AFA5-26CF-4E3D-8D87-6630498107A8",    // only the opening brace
        L"6AA2AFA5-26CF-4E3D-8D87-6630498107A8}",    // only the closing brace
        L"{6AA2AFA5-26CF-4E3D-8D87-6630498107A}",    // a digit short
        L"{6AA2AFA5-26CF-4E3D-8D87-6630498107A88}",  // a digit too many
        L"{6AA2AFA-526CF-4E3D-8D87-6630498107A8}",   // a hyphen out of place
        L"{6AA2AFA5-26CF-4E3D-8D876630498107A8-}",
        L"{6AA2AFA5_26CF_4E3D_8D87_6630498107A8}",
        L"{6AA2AFG5-26CF-4E3D-8D87-6630498107A8}",   // no hexadecimal digit
        L"{6AA2AFA5-26CF-4E3D-8D87-6630498107A8}x",  // trailing text
        L"{6AA2AFA5-26CF-4E3D-8D87-6630498107A8} ",
        L" {6AA2AFA5-26CF-4E3D-8D87-6630498107A8}",
        L"(6AA2AFA5-26CF-4E3D-8D87-6630498107A8)",
        L"{+AA2AFA5-26CF-4E3D-8D87-6630498107A8}",
        L"{ 6AA2AFA5-26CF-4E3D-8D87-6630498107A}",
        L"{}",
        L"{abc}",
        L"abc",
        L"Some.ProgID",
    };
    for (const wchar_t* text : refused) {
        // Preset so that the check below can tell a cleared output from an untouched one:
        // CLSIDFromString must write the null GUID even when it fails.
        CLSID clsid = kSample;
        EXPECT_EQ(CLSIDFromString(text, &clsid), CO_E_CLASSSTRING) << platform::ToUtf8(text);
        EXPECT_EQ(clsid, CLSID_NULL) << platform::ToUtf8(text);
        IID iid = kSample;
        EXPECT_EQ(IIDFromString(text, &iid), E_INVALIDARG) << platform::ToUtf8(text);
    }
}

TEST(CoCreateGuid, MakesDistinctVersionFourGuids) {
    std::set<GUID> seen;
    unsigned setBits[128] = {};
    const int count = 5000;
    for (int i = 0; i < count; ++i) {
        GUID g;
        ASSERT_EQ(CoCreateGuid(&g), S_OK);
        // The top four bits of Data3 hold the version, 4 for a random GUID.
        ASSERT_EQ(g.Data3 >> 12, 4) << platform::ToUtf8(Text(g));
        // The top two bits of this byte hold the variant and must read 10, so the byte lies
        // between 0x80 and 0xBF.
        ASSERT_EQ(g.Data4[0] & 0xC0, 0x80) << platform::ToUtf8(Text(g));
        ASSERT_TRUE(seen.insert(g).second) << platform::ToUtf8(Text(g));
        const BYTE* bytes = reinterpret_cast<const BYTE*>(&g);
        // Counts, for each bit position in memory order, how many GUIDs have it set; bit 10, for
        // example, is bit 2 of byte 1.
        for (int bit = 0; bit < 128; ++bit) setBits[bit] += (bytes[bit / 8] >> (bit % 8)) & 1;
    }
    // The 122 random bits each come out set about half of the time; the 6 fixed ones never
    // vary. A bit stuck at 0 or 1 would show as 0 or `count`.
    int varying = 0;
    // With 5000 GUIDs a bit counts as varying when it was set more than 1250 and fewer than 3750
    // times. A random bit lands near 2500 with a standard deviation of about 35, so chance will
    // not fail the test. The 4 version and 2 variant bits stay at 0 or 5000, leaving 128 - 6 =
    // 122.
    for (unsigned n : setBits) varying += n > count / 4 && n < count * 3 / 4;
    EXPECT_EQ(varying, 122);
    EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

}  // namespace
