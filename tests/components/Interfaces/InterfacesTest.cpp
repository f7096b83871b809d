// The components' contracts as the system depends on them: every interface header
// builds together with the others, the ids and names other modules hard-code keep their
// values, and the vtable positions that callers rely on stay where they are.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <type_traits>

#include "KDataStoreLib.h"
#include "KEventLib.h"
#include "KItemPluginsLib.h"
#include "KItemsLib.h"
#include "KNamespaces.h"
#include "KTranscodeServerLib.h"
#include "KTransferLib.h"
#include "platform/Win32.h"

namespace {

// The kinds callers rely on: dual interfaces can be reached through IDispatch, and the
// transfer's slot numbers count from IUnknown's three methods.
static_assert(std::is_base_of_v<IKSerializable, IKItem>);
// IKEnum is checked separately from IKItem because both must convert to IKSerializable, the base
// whose Dump they share. A changed base list stops the build here, before a test runs.
static_assert(std::is_base_of_v<IKSerializable, IKEnum>);
static_assert(std::is_base_of_v<IDispatch, IKProperties>);
static_assert(std::is_base_of_v<IDispatch, IKDataStore>);
static_assert(std::is_base_of_v<IDispatch, IKEventDispatcher>);
static_assert(std::is_base_of_v<IDispatch, IKEventSink>);
// These three must stay off IDispatch. Its four methods would take slots 3 to 6 and push an
// interface's own methods down by four, so get_Configuration would move from slot 3 to slot 7.
static_assert(!std::is_base_of_v<IDispatch, IKTransfer>);
static_assert(!std::is_base_of_v<IDispatch, IKTransferInfo>);
static_assert(!std::is_base_of_v<IDispatch, IKInnerEventListener>);

// Prints a GUID without braces and in upper case, so the expected texts must be upper case too.
// The result is 32 digits and 4 hyphens, 36 characters plus the terminator, which fits the 40 of
// the buffer.
std::string GuidText(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  unsigned(g.Data1), unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// Pairs an id with the name printed when a check on it fails.
struct NamedId {
    const char* name;
    // A reference, so building the table only binds to the id and doesn't copy its value. The id
    // object has to outlive the table, as the namespace-scope ids do.
    const GUID& id;
};

// Filled by hand: an id takes part in the distinctness test only once it has a row here.
// Interfaces are listed under their plain names, libraries and classes under the names of their
// constants.
const NamedId kAllIds[] = {
    {"LIBID_KItemsLib", LIBID_KItemsLib},
    {"CLSID_KItem", CLSID_KItem},
    {"CLSID_KEnum", CLSID_KEnum},
    {"IKSerializable", IID_IKSerializable},
    {"IKItem", IID_IKItem},
    {"IKProperties", IID_IKProperties},
    {"IKProperty", IID_IKProperty},
    {"IKEnum", IID_IKEnum},
    {"LIBID_KDataStoreLib", LIBID_KDataStoreLib},
    {"CLSID_KDataStore", CLSID_KDataStore},
    {"IKDataStore", IID_IKDataStore},
    {"IKDataStoreInfo", IID_IKDataStoreInfo},
    {"IKDataStoreSchema", IID_IKDataStoreSchema},
    {"IKDataStoreTransaction", IID_IKDataStoreTransaction},
    {"LIBID_KEventLib", LIBID_KEventLib},
    {"CLSID__KEventDispatcher", CLSID__KEventDispatcher},
    {"CLSID__KInnerEventListener", CLSID__KInnerEventListener},
    {"IKEventSink", IID_IKEventSink},
    {"IKEventDispatcher", IID_IKEventDispatcher},
    {"IKInnerEventListener", IID_IKInnerEventListener},
    {"LIBID_KTransferLib", LIBID_KTransferLib},
    {"CLSID_KTransferFactory", CLSID_KTransferFactory},
    {"CLSID_KTransferEnum", CLSID_KTransferEnum},
    {"IKTransfer", IID_IKTransfer},
    {"IKTransferInfo", IID_IKTransferInfo},
    {"IKTransferFactory", IID_IKTransferFactory},
    {"LIBID_KItemPluginsLib", LIBID_KItemPluginsLib},
    {"CLSID_KItemPluginFactory", CLSID_KItemPluginFactory},
    {"IKItemPluginFactory", IID_IKItemPluginFactory},
    {"IKItemPlugin", IID_IKItemPlugin},
    {"IKAlbumPlugin", IID_IKAlbumPlugin},
    {"LIBID_KTranscodeServerLib", LIBID_KTranscodeServerLib},
    {"CLSID_KTranscodeHandler", CLSID_KTranscodeHandler},
    {"IKTranscodeHandler", IID_IKTranscodeHandler},
};

TEST(ComponentInterfaces, EveryIdIsDistinct) {
    // insert reports false in its second member when an equal id is already in the set, so the
    // failure message names the later of the two rows.
    std::set<GUID> seen;
    for (const NamedId& entry : kAllIds) {
        EXPECT_TRUE(seen.insert(entry.id).second) << entry.name << " repeats another id";
        // Checked apart from the set, since a single null id would still be distinct from the rest
        // and pass the first expectation.
        EXPECT_NE(entry.id, GUID_NULL) << entry.name;
    }
}

// The expected texts are written out here and not taken from the headers. An id changed in a
// header therefore fails, even if everything built with that header still agrees with itself.
TEST(ComponentInterfaces, IdsThatOtherModulesHardCodeKeepTheirValues) {
    const struct {
        const GUID& id;
        const char* text;
    } cases[] = {
        {LIBID_KItemsLib, "60022071-F4AD-40B1-86A9-23968A931C95"},
        {CLSID_KItem, "306DF7C9-09CE-428A-8926-A5CB61F7DE13"},
        {IID_IKItem, "A039DC08-4058-41FA-A6AA-8D70AB5ADF16"},
        {IID_IKDataStore, "03EA23FF-0B23-4B32-AC04-661AC7BB8549"},
        {IID_IKEventSink, "2AFE407D-459D-4668-AA10-D2A567941E34"},
        {CLSID__KInnerEventListener, "49070224-C1E7-46FE-94B9-F20C6D629347"},
        {IID_IKTransfer, "CF929096-292B-42FD-8DB3-17A106168211"},
        {CLSID_KTransferEnum, "B0551A7B-80C4-4D7C-A71A-7C0B1BBA8A00"},
        {CLSID_KItemPluginFactory, "19D85109-59CD-4187-B293-CC16128648DF"},
        {IID_IKAlbumPlugin, "3FB546F9-6DB5-472A-8800-E32AFDE1C121"},
        {CLSID_KTranscodeHandler, "38A6C2B3-A5E3-438E-BB69-AFF5F709A637"},
    };
    // GuidText returns a std::string, so this compares characters and a failure prints both texts.
    for (const auto& c : cases) EXPECT_EQ(GuidText(c.id), c.text);
}

// Two promises are checked for each row: the exact text, and that no two constants share a text. A
// property is found by name and namespace together, so merged namespaces could make equal names
// collide.
TEST(SharedNames, NamespacesHaveTheirFixedTextAndAreDistinct) {
    const struct {
        const wchar_t* value;
        const wchar_t* text;
    } cases[] = {
        {METADATA_NS, L"http://software.quarrin.example/Zel"},
        {SYNC_NS, L"http://www.quarrin.example/Ke2e/ns/sync"},
        {SYNC_EVENT_NS, L"http://www.quarrin.example/Ke2e/ns/sync#event"},
        {TRANSFER_EVENT_NS, L"http://www.quarrin.example/Ke2e/ns/transfer#event"},
        {TRANSFER_CONFIG_NS, L"http://www.quarrin.example/Ke2e/ns/transfer#config"},
        {TRANSFER_ITEM_NS, L"http://www.quarrin.example/Ke2e/ns/transfer#item"},
        {TRANSFER_SYNCML_NS, L"http://www.quarrin.example/Ke2e/ns/transfer#syncml"},
        {TRANSCODE_NS, L"http://www.quarrin.example/Ke2e/ns/transcode"},
        {CLIENTSYNC_CONFIG_NS, L"http://www.quarrin.example/Ke2e/ns/clientsync#config"},
        {CLIENTSYNC_EVENT_NS, L"http://www.quarrin.example/Ke2e/ns/clientsync#event"},
        {SINGLECLICKSYNC_EVENT_NS, L"http://www.quarrin.example/Ke2e/ns/singleclicksync#event"},
        {DATASTORE_NOSTORE_NS, L"http://www.quarrin.example/Ke2e/ns/datastore#nostore"},
    };
    std::set<std::wstring> seen;
    for (const auto& c : cases) {
        // Wrapping one side in std::wstring makes this a comparison of text; two wchar_t pointers
        // would be compared by address.
        EXPECT_EQ(std::wstring(c.value), c.text);
        EXPECT_TRUE(seen.insert(c.value).second);
    }
}

// The comparison is exact, including case: "ErrorXML" and "ErrorXml" are different names to code
// that looks properties up by text.
TEST(SharedNames, NamesThatAreEasyToMisspellAreExact) {
    const struct {
        const wchar_t* value;
        const wchar_t* text;
    } cases[] = {
        {METADATA_PROPERTY_LASTMODIFIEDDATE, L"LastModifiedDate"},
        {SYNC_EVENT_PROPERTY_ERRORXML, L"ErrorXML"},
        {TRANSFER_EVENT_PROPERTY_EVENTTYPE, L"EventType"},
        {TRANSFER_EVENT_PROPERTY_ITEMSTATUS, L"ItemStatus"},
        {TRANSFER_CONFIG_PROPERTY_TRANSFERENUMCLSID, L"TransferEnumCLSID"},
        {CLIENTSYNC_EVENT_PROPERTY_DATASTOREGUID, L"DataStoreGUID"},
        {SINGLECLICKSYNC_EVENT_PROPERTY_TOTALCLIENT, L"TotalClient"},
        {SCHEMA_TYPE_CONTACTCONTEXT, L"ContactContext"},
        {MIMETYPE_ALBUM, L"application/vnd.quarrin.zel.album"},
        {MIMETYPE_LOCATIONTAG, L"application/vnd.quarrin.quarrinphotos.locationtag"},
    };
    for (const auto& c : cases) EXPECT_EQ(std::wstring(c.value), c.text);
}

// ---- vtable positions -------------------------------------------------------------------

// Calls the function in vtable slot `slot` of obj as a COM caller does: through the
// table, with the object as the first argument.
template <class... Args>
HRESULT CallSlot(void* obj, int slot, Args... args) {
    using Fn = HRESULT (*)(void*, Args...);
    // The table pointer is the first word of the object, so obj must be the very interface pointer
    // whose table is meant. Converting to void* drops the type, and no base adjustment can happen
    // after that.
    void** table = *static_cast<void***>(obj);
    Fn fn;
    // Copies the bytes of the table entry into the function pointer, which avoids a cast between a
    // data pointer and a function pointer. Both have the same size on the platform.
    std::memcpy(&fn, &table[slot], sizeof fn);
    // The argument types are deduced from the call and form the signature, with nothing to check
    // them against the real method. Callers must pass the exact types, hence LONG{2} and not a
    // bare 2.
    return fn(obj, args...);
}

// A transfer that records which of its methods was called last.
struct RecordingTransfer : IKTransfer, IKTransferInfo {
    // Points at the string literal given to Record, so there is nothing to free. It starts as
    // empty text so that it can be compared before any call.
    const char* called = "";

    // Only notes the name and reports success. Output arguments are left untouched, so the tests
    // look at the name and not at the answers.
    HRESULT Record(const char* name) {
        called = name;
        return S_OK;
    }
    // IUnknown (both bases; never called through the vtable in these tests)
    STDMETHODIMP QueryInterface(REFIID, void**) override { return Record("QueryInterface"); }
    // The count is constant because the object lives on the test's stack and must not delete
    // itself. This one override serves the IUnknown part of both bases.
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    // IKTransfer
    STDMETHODIMP Send(IKEnum*, VARIANT) override { return Record("Send"); }
    // The order of the overrides in this struct doesn't set the slots; the declaration order in
    // the interface does. Rearranging methods here can't hide a moved slot.
    STDMETHODIMP GetRemoteItems(VARIANT, VARIANT, IKEnum**) override {
        return Record("GetRemoteItems");
    }
    STDMETHODIMP Receive(IKEnum*, VARIANT, IKEnum**) override { return Record("Receive"); }
    STDMETHODIMP Delete(IKEnum*, VARIANT) override { return Record("Delete"); }
    STDMETHODIMP Abort(VARIANT) override { return Record("Abort"); }
    STDMETHODIMP put_AllowReceive(VARIANT_BOOL) override { return Record("put_AllowReceive"); }
    STDMETHODIMP QueryCapability(LONG, VARIANT_BOOL*) override { return Record("QueryCapability"); }
    STDMETHODIMP SetItemStatus(IKEnum*, VARIANT) override { return Record("SetItemStatus"); }
    STDMETHODIMP NeedsResend(VARIANT_BOOL*) override { return Record("NeedsResend"); }
    // IKTransferInfo
    STDMETHODIMP get_Configuration(IKItem**) override { return Record("get_Configuration"); }
    STDMETHODIMP get_Name(BSTR*) override { return Record("get_Name"); }
    STDMETHODIMP get_SerialNumber(BSTR*) override { return Record("get_SerialNumber"); }
    STDMETHODIMP get_TransferType(BSTR*) override { return Record("get_TransferType"); }
    STDMETHODIMP get_AcceptedTypes(VARIANT*) override { return Record("get_AcceptedTypes"); }
};

TEST(ComponentInterfaces, TransferMethodsSitInTheSlotsCallersUse) {
    RecordingTransfer transfer;
    // The two pointers lead to different base parts of one object, each with its own table.
    // Passing &transfer itself to CallSlot would reach only one of the tables.
    IKTransfer* piTransfer = &transfer;
    IKTransferInfo* piInfo = &transfer;
    VARIANT_BOOL answer = VARIANT_FALSE;
    IKItem* piConfiguration = nullptr;
    VARIANT types{};

    // Counting from IUnknown's 0 to 2: Send 3, GetRemoteItems 4, Receive 5, Delete 6, Abort 7,
    // put_AllowReceive 8, QueryCapability 9.
    CallSlot(piTransfer, 9, LONG{2}, &answer);
    EXPECT_STREQ(transfer.called, "QueryCapability");
    // Slot 3 is the first after IUnknown in the second table, which counts from zero again and
    // doesn't continue the transfer's numbers.
    CallSlot(piInfo, 3, &piConfiguration);
    EXPECT_STREQ(transfer.called, "get_Configuration");
    // The last of the five getters: configuration 3, name 4, serial number 5, transfer type 6,
    // accepted types 7. With both ends in place, a method inserted between them would show.
    CallSlot(piInfo, 7, &types);
    EXPECT_STREQ(transfer.called, "get_AcceptedTypes");
}

}  // namespace
