// The image plug-in's album names: read from PNG text chunks and JPEG comments, in the
// file's order, each once; none for a broken, missing or refused file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PluginTest.h"

namespace kitemplugins_test {
namespace {

// Gets the plug-in through the type image/png and keeps only its album interface. The same object
// then reads the JPEG files too, so the type used to obtain it does not limit what it opens.
class AlbumNames : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        // This reference ends with SetUp; the one that QueryInterface adds for m_albums keeps the
        // object alive for the test.
        CComPtr<IKItemPlugin> plugin;
        CComBSTR type(L"image/png");
        ASSERT_EQ(S_OK, m_factory->GetPluginForType(type, &plugin));
        ASSERT_TRUE(plugin);
        ASSERT_EQ(S_OK,
                  plugin->QueryInterface(IID_IKAlbumPlugin, reinterpret_cast<void**>(&m_albums)));
    }

    // The names for the URI; fails the test unless the answer is a string array or empty.
    std::vector<std::wstring> NamesFor(const std::string& uri) {
        CComBSTR bstrUri(Wide(uri).c_str());
        CComVariant names;
        EXPECT_EQ(S_OK, m_albums->GetAlbumNames(bstrUri, &names));
        std::vector<std::wstring> result;
        if (names.vt == VT_EMPTY) return result;
        EXPECT_EQ(VT_ARRAY | VT_BSTR, names.vt);
        // EXPECT_EQ records a failure but does not stop, so this return keeps parray from being
        // read out of a VARIANT of another type.
        if (names.vt != (VT_ARRAY | VT_BSTR)) return result;
        // The upper bound is inclusive. Starting from 0 and -1, the loop runs zero times if the
        // bounds cannot be read.
        LONG lower = 0, upper = -1;
        SafeArrayGetLBound(names.parray, 1, &lower);
        SafeArrayGetUBound(names.parray, 1, &upper);
        for (LONG i = lower; i <= upper; ++i) {
            BSTR name = nullptr;
            EXPECT_EQ(S_OK, SafeArrayGetElement(names.parray, &i, &name));
            // SafeArrayGetElement hands out a copy of the BSTR, which must be freed here. A null
            // BSTR stands for an empty string.
            result.emplace_back(name ? name : L"");
            SysFreeString(name);
        }
        return result;
    }

    CComPtr<IKAlbumPlugin> m_albums;
};

using Names = std::vector<std::wstring>;

// Of the six text chunks three names remain: "Comment" is the wrong keyword, the second "Holiday"
// repeats a name and the last one is empty. The byte E9 in a plain text chunk is read as Latin-1,
// while the international chunk holds UTF-8. Chunks after the image data count as well.
TEST_F(AlbumNames, PngTextChunksGiveTheNamesInFileOrderEachOnce) {
    std::string path =
        WriteFile("albums.png", kPngSignature + Ihdr() + PngText("Album", "Holiday") +
                                    PngText("Comment", "not an album") +
                                    PngInternationalText("Album", "\xC3\x89t\xC3\xA9") + Idat() +
                                    PngText("Album", "Holiday") + PngText("Album", "Caf\xE9") +
                                    PngText("Album", "") + Iend());
    EXPECT_EQ((Names{L"Holiday", L"\u00C9t\u00E9", L"Caf\u00E9"}), NamesFor(path));
    EXPECT_EQ((Names{L"Holiday", L"\u00C9t\u00E9", L"Caf\u00E9"}), NamesFor("file://" + path));
}

// Only comments that begin with "Album=" give a name, so "Hello" is passed over. The zero byte
// appended to the second name must not show up in the result.
TEST_F(AlbumNames, JpegCommentsGiveTheNamesInFileOrder) {
    std::string path =
        WriteFile("albums.jpg", kSoi + JpegComment("Album=Family") + App0() + JpegComment("Hello") +
                                    JpegComment(std::string("Album=\xC3\x89t\xC3\xA9") + '\0') +
                                    Dqt() + Sof() + Dht() + Sos() + kScanData + kEoi);
    EXPECT_EQ((Names{L"Family", L"\u00C9t\u00E9"}), NamesFor(path));
}

TEST_F(AlbumNames, NoNamesWithoutAUsableImage) {
    Bytes withAlbum = kPngSignature + Ihdr() + PngText("Album", "Holiday") + Idat() + Iend();
    Bytes broken = withAlbum;
    // The album chunk before it is intact, so an empty answer shows that the file is checked to
    // its end before any name is given out.
    broken.back() ^= 1;  // IEND's CRC
    std::string brokenPath = WriteFile("broken.png", broken);
    // A start, a comment and an end, but no frame or scan: a readable comment alone does not make
    // a usable JPEG.
    std::string jpegPath = WriteFile("broken.jpg", kSoi + JpegComment("Album=Family") + kEoi);
    std::string plainPath = WriteFile("plain.png", MinimalPng());
    std::string textPath = WriteFile("notes.png", BytesOf("Album=Holiday"));
    std::string goodPath = WriteFile("good.png", withAlbum);

    EXPECT_EQ(Names{}, NamesFor(brokenPath));
    EXPECT_EQ(Names{}, NamesFor(jpegPath));
    EXPECT_EQ(Names{}, NamesFor(plainPath));
    EXPECT_EQ(Names{}, NamesFor(textPath));
    EXPECT_EQ(Names{}, NamesFor(ScratchDir() + "/absent.png"));
    EXPECT_EQ(Names{}, NamesFor("http://localhost" + goodPath));
    // The same bytes as broken.png before the flipped bit, and the same path that was refused
    // behind http. This shows that the empty answers come from the fault and the scheme.
    EXPECT_EQ(Names{L"Holiday"}, NamesFor(goodPath));
}

// An overlong name is skipped on its own; reading goes on, and the name after it is still found.
TEST_F(AlbumNames, OverlongNamesAreLeftOut) {
    std::string longName(2000, 'x');
    std::string path = WriteFile("long.png", kPngSignature + Ihdr() + PngText("Album", longName) +
                                                 PngText("Album", "Short") + Idat() + Iend());
    EXPECT_EQ(Names{L"Short"}, NamesFor(path));
}

}  // namespace
}  // namespace kitemplugins_test
