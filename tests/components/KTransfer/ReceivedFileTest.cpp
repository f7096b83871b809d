// The file content that travels with items: the device keeps its own copy of what it is
// given, and what it hands to the PC is copied into the receive folder under a name the
// component makes, with "URI" naming the copy.
#include <fstream>
#include <sstream>

#include "TransferTestSupport.h"
#include "platform/Win32.h"

namespace ktransfertest {
namespace {

// A path that cannot be opened reads as an empty string, so a missing copy shows up as a mismatch
// only because the tests write non-empty content.
std::string ReadAll(const std::wstring& path) {
    std::ifstream in(platform::ToUtf8(path), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The temporary stream is closed at the end of the statement, so the bytes are on disk before the
// caller passes the path on. An existing file is replaced.
void WriteAll(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// A value that is no string becomes an empty string, which then fails the folder check in
// ExpectSafeCopy.
std::wstring UriOf(IKItem* piItem) {
    CComVariant uri = Get(piItem, METADATA_PROPERTY_URI, METADATA_NS);
    return uri.vt == VT_BSTR ? std::wstring(uri.bstrVal) : L"";
}

// The name part of a path.
std::wstring NameOf(const std::wstring& path) {
    // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole string
    // comes back.
    return path.substr(path.find_last_of(L"/\\") + 1);
}

class ReceivedFileTest : public TransferTest {
protected:
    void SetUp() override {
        // The base part comes first because it starts COM and registers the module that
        // GetTransfer needs.
        TransferTest::SetUp();
        // The device has to be written before GetTransfer asks for its serial number. The
        // configuration is kept for its receiveFolder.
        config = MakeDevice(L"SN-F", {2, 3});
        transfer = GetTransfer(L"SN-F");
        ASSERT_TRUE(transfer);
        control = Control(transfer);
    }
    // Only the URI text is stored here; nothing opens the file until the item is handed over.
    CComPtr<IKItem> ItemWithFile(const std::wstring& guid, const std::wstring& uri) {
        CComPtr<IKItem> item = NewItem(guid);
        Put(item, METADATA_PROPERTY_URI, METADATA_NS, uri.c_str());
        return item;
    }
    // Asks for the item by GUID alone. Any result other than exactly one item gives a null
    // pointer, which callers must assert on, since the fatal assertions cannot be used in a
    // function that returns a value.
    CComPtr<IKItem> Fetch(const std::wstring& guid) {
        CComPtr<IKEnum> fetched;
        EXPECT_EQ(S_OK, transfer->Receive(NewEnum({NewItem(guid)}), Int(0), &fetched));
        return fetched && Count(fetched) == 1 ? At(fetched, 0) : nullptr;
    }
    // Asserts that uri names a copy of content inside the receive folder, named by the
    // component with the given extension.
    void ExpectSafeCopy(const std::wstring& uri, const std::string& content,
                        const std::wstring& extension) {
        // The closing slash keeps a sibling folder whose name merely starts with the same text
        // from matching.
        std::wstring folder = config.receiveFolder + L"/";
        // rfind with position 0 can match only at the start, which makes it a prefix test. It is
        // fatal because the substr below relies on the prefix being there.
        ASSERT_EQ(0u, uri.rfind(folder, 0)) << platform::ToUtf8(uri);
        std::wstring name = uri.substr(folder.size());
        EXPECT_EQ(std::wstring::npos, name.find_first_of(L"/\\")) << platform::ToUtf8(name);
        // The made part has 36 characters, so with ".jpg" the whole name has 40 and substr(36) is
        // exactly the extension.
        EXPECT_EQ(36 + extension.size(), name.size()) << platform::ToUtf8(name);
        EXPECT_EQ(extension, name.substr(36));
        EXPECT_EQ(content, ReadAll(uri));
    }

    ktransfer::TransferConfig config;
    CComPtr<IKTransfer> transfer;
    CComPtr<IKTransferTestControl> control;
};

TEST_F(ReceivedFileTest, AReceivedFileIsCopiedUnderANameOfTheComponents) {
    std::string scratch = ScratchDir();
    struct Case {
        const char* what;
        std::string fileName;
        bool asFileUri;
        // The ending the copy must have. In "archive.tar_gz_x" eight characters follow the dot,
        // and the copy is expected to drop them.
        std::wstring extension;
    } cases[] = {
        {"plain path", "photo.jpg", false, L".jpg"},
        {"file URI with an escaped blank", "holiday photo.png", true, L".png"},
        {"name that looks like a way out", "..%2F..%2Fevil.jpeg", false, L".jpeg"},
        {"extension too long", "archive.tar_gz_x", false, L""},
        {"no extension", "README", false, L""},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string path = scratch + "/" + c.fileName;
        // The content differs per case, so a copy left from another case would be noticed.
        std::string content = "content of " + c.fileName;
        WriteAll(path, content);
        std::wstring uri = platform::FromUtf8(path);
        if (c.asFileUri) {
            std::wstring escaped;
            // Blanks are the only characters escaped: "holiday photo.png" becomes
            // "holiday%20photo.png", and the device must undo that to find the file.
            for (wchar_t ch : uri)
                escaped += ch == L' ' ? std::wstring(L"%20") : std::wstring(1, ch);
            uri = L"file://" + escaped;
        }
        std::wstring guid = L"{F-" + std::to_wstring(++n) + L"}";
        ASSERT_EQ(S_OK, control->PutDeviceItem(ItemWithFile(guid, uri))) << c.what;
        // The device owns its copy: the original may go.
        ASSERT_EQ(0, std::remove(path.c_str()));
        CComPtr<IKItem> received = Fetch(guid);
        ASSERT_TRUE(received) << c.what;
        // ExpectSafeCopy reports failures at its own lines; the trace adds which case was running.
        SCOPED_TRACE(c.what);
        ExpectSafeCopy(UriOf(received), content, c.extension);
    }
}

TEST_F(ReceivedFileTest, AnItemSentBackInAnExchangeCarriesItsCopy) {
    std::string path = ScratchDir() + "/sent.jpg";
    WriteAll(path, "sent bytes");
    ASSERT_EQ(S_OK, control->PutDeviceItem(ItemWithFile(L"{G1}", platform::FromUtf8(path))));
    ASSERT_EQ(S_OK, transfer->put_AllowReceive(VARIANT_TRUE));
    CComPtr<TestSubscriber> s = Subscribe(transfer);
    // The PC sends an empty list, so a received item can only be the one placed on the device.
    ASSERT_EQ(S_OK, transfer->Send(NewEnum(), CComVariant(0)));
    ASSERT_TRUE(s->WaitForEnd());
    ASSERT_EQ(S_OK, control->WaitForIdle(kWait));
    std::vector<std::wstring> uris;
    for (const SeenEvent& e : s->Events())
        if (e.type == TRANSFER_EVENT_TYPE_ITEMRECEIVED) uris.push_back(UriOf(ItemOf(e)));
    // Fatal, because uris[0] is read next.
    ASSERT_EQ(1u, uris.size());
    ExpectSafeCopy(uris[0], "sent bytes", L".jpg");
    EXPECT_NE(L"sent.jpg", NameOf(uris[0]));
}

TEST_F(ReceivedFileTest, AFileTheDeviceDoesNotHaveLeavesNoUri) {
    struct Case {
        const char* what;
        std::wstring uri;
        // The first two name local paths with no file to copy, so the URI is dropped; the last two
        // are not local and must come back unchanged.
        bool keepsUri;
    } cases[] = {
        {"missing file", platform::FromUtf8(ScratchDir()) + L"/gone.jpg", false},
        {"a folder", platform::FromUtf8(ScratchDir()), false},
        {"remote file URI", L"file://server/share/x.jpg", true},
        {"no file at all", L"http://example.invalid/x.jpg", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::wstring guid = L"{H-" + std::to_wstring(++n) + L"}";
        ASSERT_EQ(S_OK, control->PutDeviceItem(ItemWithFile(guid, c.uri))) << c.what;
        CComPtr<IKItem> received = Fetch(guid);
        // The item itself must still arrive even when its file could not be copied.
        ASSERT_TRUE(received) << c.what;
        // Has is needed here because UriOf gives an empty string for an absent property as well.
        EXPECT_EQ(c.keepsUri, Has(received, METADATA_PROPERTY_URI, METADATA_NS)) << c.what;
        if (c.keepsUri) {
            EXPECT_EQ(c.uri, UriOf(received)) << c.what;
        }
    }
}

TEST_F(ReceivedFileTest, TheDeviceKeepsItsOwnCopyOfWhatItIsSent) {
    std::string path = ScratchDir() + "/pc.png";
    WriteAll(path, "first");
    ASSERT_EQ(S_OK,
              transfer->Send(NewEnum({ItemWithFile(L"{K1}", platform::FromUtf8(path))}), Int(0)));
    // The file may be changed only once the device is idle; otherwise it could still be reading it
    // and copy the new text.
    ASSERT_EQ(S_OK, control->WaitForIdle(kWait));
    // The same path is reused, so a device that had only remembered the path would return this
    // text instead of "first".
    WriteAll(path, "changed on the PC afterwards");
    CComPtr<IKItem> received = Fetch(L"{K1}");
    ASSERT_TRUE(received);
    ExpectSafeCopy(UriOf(received), "first", L".png");
}

}  // namespace
}  // namespace ktransfertest
