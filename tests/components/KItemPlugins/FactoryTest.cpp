// Which plug-in the factory gives for an item, an item type and a URI, and how it
// fails on bad arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PluginTest.h"

namespace kitemplugins_test {
namespace {

// One row of the table below. The name also becomes part of the test's name, so it must be unique
// and made of letters and digits only.
struct ItemCase {
    const char* name;
    const wchar_t* itemType;  // empty: no "ItemType"
    const wchar_t* uri;       // empty: no "URI"
    PluginKind expected;
};

// Lets GoogleTest print a row by its name in messages; without it the raw bytes of the struct
// would appear.
std::ostream& operator<<(std::ostream& out, const ItemCase& c) {
    return out << c.name;
}

const std::vector<ItemCase> kItemCases = {
    {"JpegWithFile", L"image/jpeg", L"/pictures/a.bin", PluginKind::Image},
    {"PngInUpperCase", L"IMAGE/PNG", L"/pictures/a.png", PluginKind::Image},
    {"JpegWithoutFile", L"image/jpeg", L"", PluginKind::Image},
    {"OtherTypeWithFile", L"audio/mpeg", L"/music/a.mp3", PluginKind::File},
    {"OtherImageTypeWithFile", L"image/gif", L"/pictures/a.gif", PluginKind::File},
    {"TypeDecidesOverFileName", L"text/plain", L"/pictures/a.jpg", PluginKind::File},
    {"OtherTypeWithWebFile", L"audio/mpeg", L"http://host/a.mp3", PluginKind::File},
    {"OtherTypeWithoutFile", L"text/plain", L"", PluginKind::None},
    {"AlbumWithoutFile", MIMETYPE_ALBUM, L"", PluginKind::None},
    {"NoTypeJpegName", L"", L"/pictures/a.JPG", PluginKind::Image},
    {"NoTypePngFileUri", L"", L"file:///pictures/a.png", PluginKind::Image},
    {"NoTypeOtherName", L"", L"/music/a.mp3", PluginKind::File},
    {"NoTypeWebUri", L"", L"http://host/a.jpg", PluginKind::None},
    {"NoTypeNoFile", L"", L"", PluginKind::None},
};

class PluginForItem : public PluginTest, public ::testing::WithParamInterface<ItemCase> {};

TEST_P(PluginForItem, FollowsTheItemsTypeThenItsFile) {
    const ItemCase& c = GetParam();
    CComPtr<IKItem> item = Item(c.itemType, c.uri);
    // Compared as text so that a failure shows the names of the kinds.
    EXPECT_STREQ(ToString(c.expected), ToString(KindOf(PluginFor(item))));
}

// Names each test after its row instead of its index, so that a failing case can be picked out and
// run by name.
INSTANTIATE_TEST_SUITE_P(Items, PluginForItem, ::testing::ValuesIn(kItemCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With only a type to go by, no file can be asked for: video/mp4 gives the file plug-in, although
// an item of a non-image type without a URI gets none. Finding no plug-in is not an error: the
// call returns S_OK and leaves the pointer null.
TEST_F(PluginTest, PluginForTypeServesImagesAndFileTypes) {
    struct Case {
        const wchar_t* type;
        PluginKind expected;
    };
    for (const Case& c : std::vector<Case>{{L"image/jpeg", PluginKind::Image},
                                           {L"image/PNG", PluginKind::Image},
                                           {L"video/mp4", PluginKind::File},
                                           {MIMETYPE_ALBUM, PluginKind::None},
                                           {MIMETYPE_TAG, PluginKind::None},
                                           {MIMETYPE_CONTACTCONTEXT, PluginKind::None},
                                           {L"", PluginKind::None}}) {
        CComBSTR type(c.type);
        CComPtr<IKItemPlugin> plugin;
        EXPECT_EQ(S_OK, m_factory->GetPluginForType(type, &plugin));
        EXPECT_STREQ(ToString(c.expected), ToString(KindOf(plugin))) << c.type;
    }
    CComPtr<IKItemPlugin> plugin;
    // A null BSTR counts as an empty string, so this is the same case as the last row and not a
    // bad argument.
    EXPECT_EQ(S_OK, m_factory->GetPluginForType(nullptr, &plugin));
    EXPECT_EQ(nullptr, plugin.p);
}

// Local means an absolute path, with slashes or backslashes, or a file URI; the relative
// pictures/a.jpg gets nothing. The extension is taken from the last part of the path only:
// /pictures.png/notes has none there and so goes to the file plug-in.
TEST_F(PluginTest, PluginForUriServesLocalFilesOnly) {
    struct Case {
        const wchar_t* uri;
        PluginKind expected;
    };
    for (const Case& c : std::vector<Case>{{L"/pictures/a.jpeg", PluginKind::Image},
                                           {L"file:///pictures/a.PNG", PluginKind::Image},
                                           {L"\\pictures\\a.jfif", PluginKind::Image},
                                           {L"/pictures.png/notes", PluginKind::File},
                                           {L"/music/a.mp3", PluginKind::File},
                                           {L"http://host/a.jpg", PluginKind::None},
                                           {L"pictures/a.jpg", PluginKind::None},
                                           {L"", PluginKind::None}}) {
        CComBSTR uri(c.uri);
        CComPtr<IKItemPlugin> plugin;
        EXPECT_EQ(S_OK, m_factory->GetPluginForURI(uri, &plugin));
        EXPECT_STREQ(ToString(c.expected), ToString(KindOf(plugin))) << c.uri;
    }
}

// The description of the calling thread's error information.
std::wstring ErrorDescription() {
    // GetErrorInfo hands over the thread's error object and clears it. Each error can therefore be
    // read once, and a second call gives an empty string unless another failure came between.
    CComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, &info) != S_OK || !info) return L"";
    CComBSTR description;
    info->GetDescription(&description);
    return description.m_str ? std::wstring(description.m_str) : L"";
}

// The description must name the method that failed, so information left by another call does not
// pass.
TEST_F(PluginTest, NullArgumentsFailWithErrorInformation) {
    CComPtr<IKItem> item = Item(L"image/png", L"/a.png");
    CComPtr<IKItemPlugin> plugin;
    EXPECT_EQ(E_POINTER, m_factory->GetPlugin(nullptr, &plugin));
    EXPECT_NE(std::wstring::npos, ErrorDescription().find(L"GetPlugin"));
    EXPECT_EQ(E_POINTER, m_factory->GetPlugin(item, nullptr));
    // A null type or URI is allowed, as the tests above show for the type; what fails here is the
    // missing place for the result.
    EXPECT_EQ(E_POINTER, m_factory->GetPluginForType(nullptr, nullptr));
    EXPECT_EQ(E_POINTER, m_factory->GetPluginForURI(nullptr, nullptr));

    ASSERT_EQ(S_OK, m_factory->GetPlugin(item, &plugin));
    ASSERT_TRUE(plugin);
    LONG status = 77;
    EXPECT_EQ(E_POINTER, plugin->CheckItemFile(nullptr, &status));
    EXPECT_NE(std::wstring::npos, ErrorDescription().find(L"CheckItemFile"));
    EXPECT_EQ(E_POINTER, plugin->CheckItemFile(item, nullptr));

    CComPtr<IKAlbumPlugin> albums;
    // The item is a PNG, so the factory gave the image plug-in, the one that also answers the
    // album interface.
    ASSERT_EQ(S_OK, plugin->QueryInterface(IID_IKAlbumPlugin, reinterpret_cast<void**>(&albums)));
    EXPECT_EQ(E_POINTER, albums->GetAlbumNames(nullptr, nullptr));
}

// When the item itself fails, its code and its description must both come through unchanged. The
// plug-in's own text in their place would hide the cause from the caller.
TEST_F(PluginTest, FailureOfTheItemIsPassedOnWithItsErrorInformation) {
    CComPtr<IKItem> failing = CFakeItem::Make({}, E_ACCESSDENIED);
    CComPtr<IKItemPlugin> plugin;
    EXPECT_EQ(E_ACCESSDENIED, m_factory->GetPlugin(failing, &plugin));
    EXPECT_EQ(nullptr, plugin.p);
    EXPECT_EQ(L"The fake item fails.", ErrorDescription());

    // An image type and another one, so that both kinds of plug-in are tried with the failing
    // item.
    for (const wchar_t* type : {L"image/jpeg", L"text/plain"}) {
        CComBSTR bstrType(type);
        ASSERT_EQ(S_OK, m_factory->GetPluginForType(bstrType, &plugin));
        ASSERT_TRUE(plugin);
        LONG status = 77;
        EXPECT_EQ(E_ACCESSDENIED, plugin->CheckItemFile(failing, &status)) << type;
        // The check of the factory call already consumed the first error, so this text must come
        // from the CheckItemFile call just made.
        EXPECT_EQ(L"The fake item fails.", ErrorDescription());
        // The pointer outlives the loop turn. It must be empty before the next GetPluginForType
        // writes to it, or the old plug-in's reference would be lost.
        plugin.Release();
    }
}

}  // namespace
}  // namespace kitemplugins_test
