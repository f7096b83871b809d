// The transcoding handler as the exchange service drives it: Init once, Process in the
// preparing or synchronizing mode, WaitForCompletion; with fakes for the item library
// and the data store, so that every record the handler files can be read back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "Fakes.h"
#include "KTranscodeServerLib.h"
#include "ModuleRegistration.h"
#include "PlatformFolder.h"

namespace ktranscode_test {
namespace {

// Paths are built as UTF-8 strings for the file calls, while the COM interfaces take wide text;
// this function and Narrow convert between the two.
std::wstring Wide(const std::string& text) {
    return platform::FromUtf8(text);
}
std::string Narrow(const std::wstring& text) {
    return platform::ToUtf8(text);
}

// Reads one property through the item's property collection. The variant starts as VT_EMPTY, and
// the tests take that type to mean that the property is not there.
CComVariant Get(IKItem* item, LPCWSTR name, LPCWSTR ns = METADATA_NS) {
    CComPtr<IKProperties> properties;
    item->get_Properties(&properties);
    CComVariant v;
    properties->get_Property(CComBSTR(name), CComBSTR(ns), &v);
    return v;
}

// A property that is absent or of another type reads as an empty string, so a comparison with
// expected text fails instead of touching a null BSTR.
std::wstring Text(IKItem* item, LPCWSTR name, LPCWSTR ns = METADATA_NS) {
    CComVariant v = Get(item, name, ns);
    return v.vt == VT_BSTR && v.bstrVal ? std::wstring(v.bstrVal) : L"";
}

// CComBSTR frees the string it receives, so the text is copied out first; a null string becomes
// empty text.
std::wstring GuidOf(IKItem* item) {
    CComBSTR guid;
    item->get_GUID(&guid);
    return guid.m_str ? std::wstring(guid.m_str) : L"";
}

// A file that cannot be opened reads as an empty string, which differs from the contents the tests
// expect. Binary mode keeps the bytes unchanged.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test a fresh handler, not yet initialized, and two folders below the scratch folder.
// Tests call Init themselves because one of them checks what happens before it. Results are read
// from StoreLog, whose records are kept by store folder.
class TranscodeHandlerTest : public testsupport::PlatformTest {
protected:
    // COM comes first because everything after it creates objects. The fakes are in place before
    // the handler exists, so it cannot meet the store without them.
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        m_fakes = std::make_unique<ScopedFakes>();
        ASSERT_EQ(S_OK, testsupport::RegisterModule(testsupport::ModulePath("KTranscodeServer")));
        ASSERT_EQ(S_OK,
                  CoCreateInstance(CLSID_KTranscodeHandler, nullptr, CLSCTX_ALL,
                                   IID_IKTranscodeHandler, reinterpret_cast<void**>(&m_handler)));
        m_storeFolder = ScratchDir() + "/store";
        m_resultsFolder = ScratchDir() + "/results";
        // Only the folder of the main store is made here. The results folder is left absent so
        // that a test can tell whether the handler created it.
        ASSERT_EQ(0, ::mkdir(m_storeFolder.c_str(), 0700));
    }

    // The order matters: releasing the handler waits for copies still in progress, and those need
    // the fakes; COM must outlive both. A handler already released by the test is a null pointer
    // here, and releasing it again does nothing.
    void TearDown() override {
        m_handler.Release();
        m_fakes.reset();
        CoUninitialize();
    }

    // The first argument is the path of a database file, not of its folder; the handler has to
    // derive the folder from it. No such file is written by the fixture.
    HRESULT Init() {
        return m_handler->Init(CComBSTR(Wide(m_storeFolder + "/store.db").c_str()),
                               CComBSTR(Wide(m_resultsFolder).c_str()));
    }

    std::string WriteFile(const std::string& name, const std::string& content) {
        std::string path = ScratchDir() + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the handler can read it.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Metadata values are stored as strings under METADATA_NS. The transcoded mark goes into its
    // own namespace, and only on request, since Copies tells copies from other records by its mere
    // presence.
    static CComPtr<IKItem> NewItem(LPCWSTR schemaType,
                                   std::vector<std::pair<LPCWSTR, std::wstring>> metadata,
                                   bool transcoded = false) {
        CComPtr<IKItem> item;
        CoCreateInstance(CLSID_KItem, nullptr, CLSCTX_ALL, IID_IKItem,
                         reinterpret_cast<void**>(&item));
        item->put_SchemaType(CComBSTR(schemaType));
        CComPtr<IKProperties> properties;
        item->get_Properties(&properties);
        for (const auto& [name, value] : metadata)
            properties->put_Property(CComBSTR(name), CComBSTR(METADATA_NS),
                                     CComVariant(value.c_str()));
        if (transcoded)
            properties->put_Property(CComBSTR(TRANSCODE_PROPERTY_TRANSCODED),
                                     CComBSTR(TRANSCODE_NS), CComVariant(true));
        return item;
    }

    // The cast selects the IUnknown form of the variant, VT_UNKNOWN, which is the only type
    // Elements accepts. Items keep the order of the vector.
    static CComPtr<IKEnum> Enum(const std::vector<CComPtr<IKItem>>& items) {
        CComPtr<IKEnum> list;
        CoCreateInstance(CLSID_KEnum, nullptr, CLSCTX_ALL, IID_IKEnum,
                         reinterpret_cast<void**>(&list));
        for (IKItem* item : items)
            list->Add(CComVariant(static_cast<IUnknown*>(item)), CComVariant());
        return list;
    }

    // An element that is not VT_UNKNOWN becomes a null pointer instead of being left out, so sizes
    // and positions still line up with the list that was given.
    static std::vector<CComPtr<IUnknown>> Elements(IKEnum* list) {
        std::vector<CComPtr<IUnknown>> result;
        LONG count = 0;
        list->get_Count(&count);
        for (LONG i = 0; i < count; ++i) {
            CComVariant v;
            list->get_Item(CComVariant(static_cast<int>(i), VT_INT), &v);
            // The new CComPtr takes its own reference before the variant is cleared at the end of
            // the pass.
            result.emplace_back(v.vt == VT_UNKNOWN ? v.punkVal : nullptr);
        }
        return result;
    }

    // Uses EXPECT because an ASSERT cannot leave a function that returns a value. S_OK does not
    // mean that the copying succeeded: a failure there is answered by WaitForCompletion.
    CComPtr<IKEnum> Process(IKEnum* items, LONG mode) {
        CComPtr<IKEnum> result;
        EXPECT_EQ(S_OK, m_handler->Process(items, CComBSTR(L"RM-123"), mode, 0, &result));
        return result;
    }

    // The vector is copied while the lock is held, so callers can walk it without the mutex. A
    // folder with no records yields an empty vector, because operator[] makes the missing entry.
    static std::vector<CComPtr<IKItem>> Added(const std::string& folder) {
        StoreLog& log = StoreLog::Get();
        std::lock_guard lock(log.mutex);
        return log.added[Wide(folder)];
    }

    // The records added to one store with that relation.
    static std::vector<CComPtr<IKItem>> Links(const std::string& folder, LPCWSTR relation) {
        std::vector<CComPtr<IKItem>> links;
        for (IKItem* record : Added(folder))
            if (Text(record, METADATA_PROPERTY_RELATION) == relation) links.emplace_back(record);
        return links;
    }

    // Any value of the mark counts, even false, so the value needs its own check. Copies come back
    // in the order they were filed.
    static std::vector<CComPtr<IKItem>> Copies(const std::string& folder) {
        std::vector<CComPtr<IKItem>> copies;
        for (IKItem* record : Added(folder))
            if (Get(record, TRANSCODE_PROPERTY_TRANSCODED, TRANSCODE_NS).vt != VT_EMPTY)
                copies.emplace_back(record);
        return copies;
    }

    // Held by pointer so that TearDown can drop the fakes at a chosen moment, between the handler
    // and COM.
    std::unique_ptr<ScopedFakes> m_fakes;
    CComPtr<IKTranscodeHandler> m_handler;
    std::string m_storeFolder;
    std::string m_resultsFolder;
};

TEST_F(TranscodeHandlerTest, PrepareHandsBackTheItemsInOrderAndMakesNothing) {
    ASSERT_EQ(S_OK, Init());
    std::string photo = WriteFile("photo.jpg", "jpeg bytes");
    std::vector<CComPtr<IKItem>> items = {
        NewItem(SCHEMA_TYPE_FILE, {{METADATA_PROPERTY_URI, Wide(photo)}}),
        NewItem(SCHEMA_TYPE_LINK, {{METADATA_PROPERTY_FROMGUID, L"{a}"}}),
    };
    CComPtr<IKEnum> given = Enum(items);
    CComPtr<IKEnum> result = Process(given, TRANSCODE_MODE_PREPARE);
    ASSERT_TRUE(result);
    EXPECT_NE(given.p, result.p);  // the caller empties its own list before taking ours
    std::vector<CComPtr<IUnknown>> elements = Elements(result);
    ASSERT_EQ(2u, elements.size());
    // IsEqualObject compares COM identity, so the very same objects must come back, not equal
    // copies of them.
    EXPECT_TRUE(elements[0].IsEqualObject(items[0]));
    EXPECT_TRUE(elements[1].IsEqualObject(items[1]));
    EXPECT_EQ(S_OK, m_handler->WaitForCompletion());
    // The lock lasts to the end of the test. No store may have been opened, and the failing stat
    // below shows that no results folder was made.
    std::lock_guard lock(StoreLog::Get().mutex);
    EXPECT_TRUE(StoreLog::Get().opened.empty());
    struct stat st {};
    EXPECT_NE(0, ::stat(m_resultsFolder.c_str(), &st));
}

// Of the eight items only the photo and the song qualify. The others are a link by type, a link by
// content, an item without a URI, a web address, a missing file and an item already marked. All
// eight must still come back.
TEST_F(TranscodeHandlerTest, SynchronizeCopiesEachLocalItemFileAndFilesCopyAndLinks) {
    ASSERT_EQ(S_OK, Init());
    std::string photo = WriteFile("photo.jpg", "jpeg bytes");
    std::string song = WriteFile("song one.mp3", "mp3 bytes");
    CComPtr<IKItem> photoItem = NewItem(SCHEMA_TYPE_FILE, {{METADATA_PROPERTY_URI, Wide(photo)},
                                                           {METADATA_PROPERTY_TITLE, L"Photo"}});
    // The address has to be decoded before the file can be found: "song%20one.mp3" names "song
    // one.mp3" on disk.
    CComPtr<IKItem> songItem =
        NewItem(SCHEMA_TYPE_FILE,
                {{METADATA_PROPERTY_URI, L"file://" + Wide(ScratchDir()) + L"/song%20one.mp3"}});
    std::vector<CComPtr<IKItem>> items = {
        photoItem,
        NewItem(SCHEMA_TYPE_LINK, {{METADATA_PROPERTY_FROMGUID, GuidOf(photoItem)},
                                   {METADATA_PROPERTY_URI, Wide(photo)}}),
        NewItem(L"", {{METADATA_PROPERTY_FROMGUID, GuidOf(photoItem)},
                      {METADATA_PROPERTY_URI, Wide(photo)}}),  // a link by its content
        NewItem(SCHEMA_TYPE_ITEM, {{METADATA_PROPERTY_TITLE, L"no file"}}),
        NewItem(SCHEMA_TYPE_FILE, {{METADATA_PROPERTY_URI, L"http://localhost" + Wide(photo)}}),
        NewItem(SCHEMA_TYPE_FILE, {{METADATA_PROPERTY_URI, Wide(ScratchDir() + "/absent.jpg")}}),
        NewItem(SCHEMA_TYPE_FILE, {{METADATA_PROPERTY_URI, Wide(photo)}}, /*transcoded=*/true),
        songItem,
    };
    CComPtr<IKEnum> result = Process(Enum(items), TRANSCODE_MODE_SYNCHRONIZE);
    ASSERT_EQ(S_OK, m_handler->WaitForCompletion());

    std::vector<CComPtr<IUnknown>> elements = Elements(result);
    ASSERT_EQ(items.size(), elements.size());
    for (size_t i = 0; i < items.size(); ++i) EXPECT_TRUE(elements[i].IsEqualObject(items[i])) << i;

    std::string mainStore = m_storeFolder;
    std::vector<CComPtr<IKItem>> copies = Copies(m_resultsFolder);
    std::vector<CComPtr<IKItem>> originals = Links(m_resultsFolder, LINK_RELATION_ORIGINAL);
    std::vector<CComPtr<IKItem>> transcoded = Links(mainStore, LINK_RELATION_TRANSCODED);
    ASSERT_EQ(2u, copies.size());
    ASSERT_EQ(2u, originals.size());
    ASSERT_EQ(2u, transcoded.size());
    // Two copies and their two "original" links make four records in the results store; the main
    // store gets just the two "transcoded" links. The totals rule out any further record.
    EXPECT_EQ(4u, Added(m_resultsFolder).size());
    EXPECT_EQ(2u, Added(mainStore).size());

    struct Expected {
        IKItem* source;
        std::string content;
        std::string extension;
    };
    const Expected expected[] = {{photoItem, "jpeg bytes", ".jpg"},
                                 {songItem, "mp3 bytes", ".mp3"}};
    // Matching by index also requires the records to be filed in the order of the source items.
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        IKItem* copy = copies[i];
        std::wstring copyGuid = GuidOf(copy);
        std::wstring sourceGuid = GuidOf(expected[i].source);
        EXPECT_NE(sourceGuid, copyGuid);
        EXPECT_EQ(platform::ToLower(copyGuid), copyGuid);
        // A GUID in braces has 32 digits, 4 hyphens and 2 braces, 38 characters in all. The
        // assertion also guards substr(1, 36) below, which strips the braces to get the file name.
        ASSERT_EQ(38u, copyGuid.size());
        EXPECT_EQ(L'{', copyGuid.front());

        std::string uri = Narrow(Text(copy, METADATA_PROPERTY_URI));
        EXPECT_EQ(m_resultsFolder + "/" + Narrow(copyGuid.substr(1, 36)) + expected[i].extension,
                  uri);
        EXPECT_EQ(expected[i].content, ReadAll(uri));
        CComVariant mark = Get(copy, TRANSCODE_PROPERTY_TRANSCODED, TRANSCODE_NS);
        EXPECT_EQ(VT_BOOL, mark.vt);
        EXPECT_EQ(VARIANT_TRUE, mark.boolVal);
        CComBSTR schemaType;
        copy->get_SchemaType(&schemaType);
        EXPECT_STREQ(SCHEMA_TYPE_FILE, schemaType.m_str);
        // Only the photo was given a title, so it alone can show that metadata is carried over to
        // the copy.
        if (i == 0) {
            EXPECT_EQ(L"Photo", Text(copy, METADATA_PROPERTY_TITLE));
        }

        // The two links mirror each other: the one in the results store leads from copy to source,
        // the one in the main store from source to copy.
        for (auto [link, from, to] : {std::tuple{originals[i].p, copyGuid, sourceGuid},
                                      std::tuple{transcoded[i].p, sourceGuid, copyGuid}}) {
            CComBSTR linkType;
            link->get_SchemaType(&linkType);
            EXPECT_STREQ(SCHEMA_TYPE_LINK, linkType.m_str);
            EXPECT_EQ(from, Text(link, METADATA_PROPERTY_FROMGUID));
            EXPECT_EQ(to, Text(link, METADATA_PROPERTY_TOGUID));
            EXPECT_EQ(VT_DATE, Get(link, METADATA_PROPERTY_LASTMODIFIEDDATE).vt);
        }
    }
    // The source items are left as they were.
    EXPECT_EQ(VT_EMPTY, Get(photoItem, TRANSCODE_PROPERTY_TRANSCODED, TRANSCODE_NS).vt);
    EXPECT_EQ(Wide(photo), Text(photoItem, METADATA_PROPERTY_URI));
}

// Init was given ".../store/store.db", and the store must be opened as ".../store", before the
// results store. The inner parentheses keep the macro from splitting its arguments at the comma in
// the braces.
TEST_F(TranscodeHandlerTest, OpensTheMainStoreInTheFolderOfItsDatabaseFile) {
    ASSERT_EQ(S_OK, Init());
    std::string photo = WriteFile("photo.png", "png");
    Process(Enum({NewItem(SCHEMA_TYPE_FILE, {{METADATA_PROPERTY_URI, Wide(photo)}})}),
            TRANSCODE_MODE_SYNCHRONIZE);
    ASSERT_EQ(S_OK, m_handler->WaitForCompletion());
    std::lock_guard lock(StoreLog::Get().mutex);
    EXPECT_EQ((std::vector<std::wstring>{Wide(m_storeFolder), Wide(m_resultsFolder)}),
              StoreLog::Get().opened);
}

// The source item is never marked as transcoded, so the second run copies it again under a new
// GUID. The dates must differ strictly, even when the runs follow each other closely.
TEST_F(TranscodeHandlerTest, EachSynchronizationMakesANewerCopy) {
    ASSERT_EQ(S_OK, Init());
    std::string photo = WriteFile("photo.jpg", "jpeg");
    CComPtr<IKItem> item = NewItem(SCHEMA_TYPE_FILE, {{METADATA_PROPERTY_URI, Wide(photo)}});
    for (int run = 0; run < 2; ++run) {
        Process(Enum({item}), TRANSCODE_MODE_SYNCHRONIZE);
        ASSERT_EQ(S_OK, m_handler->WaitForCompletion());
    }
    std::vector<CComPtr<IKItem>> originals = Links(m_resultsFolder, LINK_RELATION_ORIGINAL);
    ASSERT_EQ(2u, originals.size());
    EXPECT_NE(Text(originals[0], METADATA_PROPERTY_FROMGUID),
              Text(originals[1], METADATA_PROPERTY_FROMGUID));
    // The engine sends the copy of the newest "original" link.
    EXPECT_LT(Get(originals[0], METADATA_PROPERTY_LASTMODIFIEDDATE).date,
              Get(originals[1], METADATA_PROPERTY_LASTMODIFIEDDATE).date);
}

TEST_F(TranscodeHandlerTest, StoreFailureIsAnsweredByWaitForCompletionAndLeavesNoFile) {
    ASSERT_EQ(S_OK, Init());
    std::string photo = WriteFile("photo.jpg", "jpeg");
    {
        // The block ends the lock before Process starts, since filing a record goes through the
        // same log.
        std::lock_guard lock(StoreLog::Get().mutex);
        StoreLog::Get().addFailure = E_ACCESSDENIED;
    }
    Process(Enum({NewItem(SCHEMA_TYPE_FILE, {{METADATA_PROPERTY_URI, Wide(photo)}})}),
            TRANSCODE_MODE_SYNCHRONIZE);
    EXPECT_EQ(E_ACCESSDENIED, m_handler->WaitForCompletion());
    CComPtr<IErrorInfo> info;
    // Error information belongs to a thread, so the store's description must have been set on the
    // thread that called WaitForCompletion. Reading it also clears it.
    ASSERT_EQ(S_OK, GetErrorInfo(0, &info));
    CComBSTR description;
    info->GetDescription(&description);
    EXPECT_STREQ(L"The fake store refuses the record.", description.m_str);

    // Nothing is left in the results folder: the copied file went again.
    std::error_code error;
    std::vector<std::string> files;
    // With the error_code overload a results folder that does not exist gives an empty walk
    // instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(m_resultsFolder, error))
        files.push_back(entry.path().filename().string());
    EXPECT_EQ(std::vector<std::string>{}, files);
    // The outcome was handed out once.
    EXPECT_EQ(S_OK, m_handler->WaitForCompletion());
}

// Twenty files make it likely that work is still open when the handler is released. The counts are
// read without any further wait, so Release may return only after the last record is filed.
TEST_F(TranscodeHandlerTest, ReleaseWaitsForTheCopiesInProgress) {
    ASSERT_EQ(S_OK, Init());
    std::vector<CComPtr<IKItem>> items;
    for (int i = 0; i < 20; ++i) {
        std::string path = WriteFile("photo" + std::to_string(i) + ".jpg", std::string(5000, 'x'));
        items.push_back(NewItem(SCHEMA_TYPE_FILE, {{METADATA_PROPERTY_URI, Wide(path)}}));
    }
    Process(Enum(items), TRANSCODE_MODE_SYNCHRONIZE);
    m_handler.Release();  // no WaitForCompletion
    EXPECT_EQ(20u, Copies(m_resultsFolder).size());
    EXPECT_EQ(20u, Links(m_storeFolder, LINK_RELATION_TRANSCODED).size());
}

// Each call breaks one rule while its other arguments would do. A refused Init does not use up the
// single permitted one, and refused Process calls leave neither a result nor a failure for
// WaitForCompletion.
TEST_F(TranscodeHandlerTest, RefusesCallsOutOfTurnAndBadArguments) {
    CComPtr<IKEnum> items = Enum({});
    CComPtr<IKEnum> result;
    EXPECT_EQ(E_UNEXPECTED, m_handler->Process(items, nullptr, TRANSCODE_MODE_PREPARE, 0, &result));
    EXPECT_EQ(E_INVALIDARG, m_handler->Init(nullptr, CComBSTR(L"/tmp/x")));
    ASSERT_EQ(S_OK, Init());
    EXPECT_EQ(E_UNEXPECTED, Init());
    EXPECT_EQ(E_POINTER, m_handler->Process(nullptr, nullptr, TRANSCODE_MODE_PREPARE, 0, &result));
    EXPECT_EQ(E_POINTER, m_handler->Process(items, nullptr, TRANSCODE_MODE_PREPARE, 0, nullptr));
    EXPECT_EQ(E_INVALIDARG, m_handler->Process(items, nullptr, 2, 0, &result));
    EXPECT_EQ(nullptr, result.p);
    EXPECT_EQ(S_OK, m_handler->WaitForCompletion());
}

// The lookup works because SetUp registered the module.
TEST_F(TranscodeHandlerTest, ProgIdNamesTheHandler) {
    CLSID clsid{};
    ASSERT_EQ(S_OK, CLSIDFromProgID(L"KTranscodeServerLib.KTranscodeHandler", &clsid));
    EXPECT_EQ(CLSID_KTranscodeHandler, clsid);
}

}  // namespace
}  // namespace ktranscode_test
