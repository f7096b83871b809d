// Received pictures and their albums: the album names come from the picture's own file
// (JPEG comments, PNG text chunks) through the real item plug-ins; each becomes an
// "Album" record, found again by its title, with a "related" link to the picture, and
// the events for them go out only once their writes are committed.
#include "../components/KItemPlugins/TestImages.h"
#include "K2XReceiveTestSupport.h"

namespace k2xreceivetest {
namespace {

using namespace kitemplugins_test;

// Holds the characters that mean something in a filter. Pasted in unescaped, its first quote would
// close the text, and the OR with LIKE "%" would then match other albums by mistake.
const std::wstring kHostileName = L"Say \"hi\" \\ 50% \" OR Item.Title LIKE \"%";

// A store that hands every call to the real one but cannot commit.
class ATL_NO_VTABLE CNoCommitStore : public CFakeStore {
public:
    // Hands out this object as its own transaction, so that Commit below is reached instead of the
    // real one. The caller owns the returned pointer, hence the added reference.
    STDMETHOD(get_Transaction)(IKDataStoreTransaction** ppiTransaction) override {
        *ppiTransaction = static_cast<IKDataStoreTransaction*>(this);
        GetUnknown()->AddRef();
        return S_OK;
    }
    STDMETHOD(Begin)() override { return Inner()->Begin(); }
    // Fails without passing the call on. Begin and End do reach the real store, so its transaction
    // is opened and ended but never committed, and what was written in it must vanish.
    STDMETHOD(Commit)() override { return E_ACCESSDENIED; }
    STDMETHOD(End)() override { return Inner()->End(); }

private:
    CComPtr<IKDataStoreTransaction> Inner() {
        CComPtr<IKDataStoreTransaction> transaction;
        inner->get_Transaction(&transaction);
        return transaction;
    }
};

class K2XReceiveAlbumsTest : public K2XReceiveTest {
protected:
    // A picture as the device would send it, naming a file on disk. The album names are not
    // properties of the item, they have to be read from that file.
    CComPtr<IKItem> Picture(int guid, double date, const wchar_t* itemType,
                            const std::string& path) {
        CComPtr<IKItem> item = Parent(guid, date, itemType);
        Put(item, METADATA_PROPERTY_URI, METADATA_NS,
            CComVariant(platform::FromUtf8(path).c_str()));
        return item;
    }

    std::string WriteFile(const std::string& name, const Bytes& bytes) {
        std::string path = ScratchDir() + "/" + name;
        EXPECT_TRUE(WriteBytes(path, bytes)) << path;
        return path;
    }

    // Writes each name as a JPEG comment of the form "Album=Family", placed ahead of the other
    // segments. An empty list gives a valid picture without any album.
    std::string JpegWithAlbums(const std::string& name, const std::vector<std::string>& albums) {
        Bytes comments;
        for (const std::string& album : albums) comments = comments + JpegComment("Album=" + album);
        return WriteFile(
            name, kSoi + comments + App0() + Dqt() + Sof() + Dht() + Sos() + kScanData + kEoi);
    }

    // Every album in the store: title to GUID.
    std::map<std::wstring, std::wstring> Albums() {
        // Keyed by title because a new album's GUID is not known beforehand. Tests look it up here
        // and then use it to check links and events.
        std::map<std::wstring, std::wstring> albums;
        CComPtr<IKEnum> all = QueryAll(m_store, L"Album*");
        for (LONG i = 0; i < Count(all); ++i) {
            CComPtr<IKItem> album = At(all, i);
            EXPECT_EQ(std::wstring(MIMETYPE_ALBUM),
                      std::wstring(Get(album, METADATA_PROPERTY_ITEMTYPE, METADATA_NS).bstrVal));
            albums[Get(album, METADATA_PROPERTY_TITLE, METADATA_NS).bstrVal] = GuidOf(album);
        }
        return albums;
    }

    // Every "related" link: (from, to).
    std::vector<std::pair<std::wstring, std::wstring>> RelatedLinks() {
        std::vector<std::pair<std::wstring, std::wstring>> links;
        CComPtr<IKEnum> all = QueryAll(m_store, L"Link*");
        for (LONG i = 0; i < Count(all); ++i) {
            CComPtr<IKItem> link = At(all, i);
            // The store also holds links of other relations, which are skipped. The rest stay in
            // query order, and the tests compare that order.
            if (std::wstring(Get(link, METADATA_PROPERTY_RELATION, METADATA_NS).bstrVal) !=
                LINK_RELATION_RELATED)
                continue;
            links.emplace_back(CKServiceCalls::CanonicalGUID(
                                   Get(link, METADATA_PROPERTY_FROMGUID, METADATA_NS).bstrVal),
                               CKServiceCalls::CanonicalGUID(
                                   Get(link, METADATA_PROPERTY_TOGUID, METADATA_NS).bstrVal));
        }
        return links;
    }
};

TEST_F(K2XReceiveAlbumsTest, AlbumNamesInJpegAndPngFilesBecomeAlbumsFoundAgainByTitle) {
    // An album of this title is in the store before anything is received, so the picture's
    // "Holiday" must lead to G(50) and not to a second album.
    CComPtr<IKItem> holiday = WithTitle(Typed(50, SCHEMA_TYPE_ALBUM, MIMETYPE_ALBUM), L"Holiday");
    Keep({holiday});
    std::string jpeg = JpegWithAlbums("family.jpg", {"Family", "Holiday"});
    // The two names sit in different kinds of text chunk, so both ways of reading are covered. The
    // difficult name goes into the international one, as UTF-8.
    std::string png =
        WriteFile("holiday.png", kPngSignature + Ihdr() + PngText("Album", "Holiday") +
                                     PngInternationalText("Album", platform::ToUtf8(kHostileName)) +
                                     Idat() + Iend());
    std::string plain = JpegWithAlbums("plain.jpg", {});

    // The result 1 goes with an added picture. Further down 3 goes with an updated one, as the
    // events there show.
    EXPECT_EQ(1, Receive(Picture(1, kDay, L"image/jpeg", jpeg)));
    std::map<std::wstring, std::wstring> albums = Albums();
    ASSERT_EQ(2u, albums.size());
    const std::wstring family = albums[L"Family"];
    EXPECT_EQ(G(50), albums[L"Holiday"]);
    // The picture first, then per name: the new album, the new link.
    std::vector<Raised> raised = RaisedSince();
    // Four events: the picture, the new album "Family", its link, and the link from "Holiday". The
    // album that was already there raises none of its own.
    ASSERT_EQ(4u, raised.size());
    EXPECT_EQ((Raised{EKSyncEventType_ItemAddedPC, G(1)}), raised[0]);
    EXPECT_EQ((Raised{EKSyncEventType_ItemAddedPC, family}), raised[1]);
    EXPECT_EQ(EKSyncEventType_ItemAddedPC, raised[2].type);
    EXPECT_EQ(EKSyncEventType_ItemAddedPC, raised[3].type);
    using Links = std::vector<std::pair<std::wstring, std::wstring>>;
    // Links run from the album to the picture, one for each name, in the order of the names in the
    // file.
    EXPECT_EQ((Links{{family, G(1)}, {G(50), G(1)}}), RelatedLinks());

    EXPECT_EQ(1, Receive(Picture(2, kDay, L"image/png", png)));
    albums = Albums();
    ASSERT_EQ(3u, albums.size());
    const std::wstring hostile = albums[kHostileName];
    EXPECT_EQ((Links{{family, G(1)}, {G(50), G(1)}, {G(50), G(2)}, {hostile, G(2)}}),
              RelatedLinks());
    raised = RaisedSince();
    ASSERT_EQ(4u, raised.size());
    // The events here are the picture, the link from "Holiday", the new album and its link, so the
    // new album is at index 2. RaisedSince starts over after each call, which is why the count is
    // four again.
    EXPECT_EQ((Raised{EKSyncEventType_ItemAddedPC, hostile}), raised[2]);

    EXPECT_EQ(1, Receive(Picture(3, kDay, L"image/jpeg", plain)));
    // Without album names the picture is the only thing written and announced.
    EXPECT_EQ((std::vector<Raised>{{EKSyncEventType_ItemAddedPC, G(3)}}), RaisedSince());

    // The next run: a new object finds the albums by their titles and writes nothing new.
    MakeService(m_store);
    // The date is two seconds later than before, which makes the picture an update. Its album
    // names are gone through again, with both albums and links already in place.
    EXPECT_EQ(3, Receive(Picture(1, kDay + 2 * kSecond, L"image/jpeg", jpeg)));
    EXPECT_EQ(3, Receive(Picture(2, kDay + 2 * kSecond, L"image/png", png)));
    EXPECT_EQ((std::vector<Raised>{{EKSyncEventType_ItemUpdatedPC, G(1)},
                                   {EKSyncEventType_ItemUpdatedPC, G(2)}}),
              RaisedSince());
    EXPECT_EQ(3u, Albums().size());
    // One link for each pair of album and picture, as before: receiving a picture again must not
    // add a second link.
    EXPECT_EQ(4u, RelatedLinks().size());
}

TEST_F(K2XReceiveAlbumsTest, AnItemWithoutAnAlbumPlugInWritesNoAlbum) {
    std::string jpeg = JpegWithAlbums("family.jpg", {"Family"});
    // A tag is served by no album plug-in, whatever file it names.
    CComPtr<IKItem> tag = Tag(11, L"T");
    // Points the tag at a file that does hold an album name, so the result shows that the item's
    // type decides and not the content of the file.
    Put(tag, METADATA_PROPERTY_URI, METADATA_NS, CComVariant(platform::FromUtf8(jpeg).c_str()));
    EXPECT_EQ(1, Receive(tag));
    EXPECT_EQ((std::vector<Raised>{{EKSyncEventType_ItemAddedPC, G(11)}}), RaisedSince());
    EXPECT_TRUE(Albums().empty());
}

TEST_F(K2XReceiveAlbumsTest, AlbumsThatCannotBeCommittedAreNeitherKeptNorAnnounced) {
    CFakeStore* raw = nullptr;
    CComObject<CNoCommitStore>* p = nullptr;
    ASSERT_EQ(S_OK, CComObject<CNoCommitStore>::CreateInstance(&p));
    CComPtr<IKDataStore> noCommit(p);
    raw = p;
    // The real store has to be set before the service is made on the wrapper. The fixture's own
    // queries go to m_store directly and so see what was really kept.
    raw->inner = m_store;
    MakeService(noCommit);
    std::string jpeg = JpegWithAlbums("family.jpg", {"Family", "Friends"});

    // The picture counts as added although the commit fails, so losing its albums does not turn it
    // into an item error.
    EXPECT_EQ(1, Receive(Picture(1, kDay, L"image/jpeg", jpeg)));
    EXPECT_EQ((std::vector<Raised>{{EKSyncEventType_ItemAddedPC, G(1)}}), RaisedSince());
    EXPECT_TRUE(IsStored(1));
    // Neither the albums nor their links may remain. The single event above shows that they were
    // not announced before the commit was known to have failed.
    EXPECT_TRUE(Albums().empty());
    EXPECT_TRUE(RelatedLinks().empty());
}

}  // namespace
}  // namespace k2xreceivetest
