// The K2X service tests' fixture and helpers.
#include "K2XTestSupport.h"

#include <fstream>

#include "../components/KItemPlugins/TestImages.h"
#include "DeviceConfig.h"
#include "ModuleRegistration.h"
#include "platform/Host.h"

namespace k2xtest {

namespace {

// Pins the service modules in the process, registers them, builds simulated devices and stored
// records, and reads back what a service did from sinks, call logs and the thread's error
// information. Modules loaded here are not freed again, so class ids stay servable from one test
// to the next. SetUp has to run before anything is created by class id. MakeDevice writes a
// configuration and lets FindDevice look it up through the transfer factory, so both yield a
// Device the same way. Most helpers check with EXPECT and carry on, so after a failure a caller
// can receive a null pointer.
void KeepLoaded(const std::string& name) {
    HMODULE module = LoadLibraryW(platform::FromUtf8(testsupport::ModulePath(name)).c_str());
    ASSERT_NE(nullptr, module) << name;
}

}  // namespace

// Pads n to 12 lower-case hex digits: G(255) ends in "0000000000ff". The text is 38 characters
// long, well within the buffer.
std::wstring G(int n) {
    wchar_t text[64];
    swprintf(text, 64, L"{00000000-0000-0000-0000-%012x}", n);
    return text;
}

// GetErrorInfo takes the error object off the thread, so a second call gives an empty chain. Call
// this right after the failed call, before other COM work can replace the information.
CJException ErrorChain() {
    CJException chain;
    CComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, &info) != S_OK || !info) return chain;
    CComBSTR description;
    info->GetDescription(&description);
    // The chain travels as XML in the description. A null description leaves the chain empty
    // instead of being parsed.
    if (description) chain.FromXML(std::wstring(description, description.Length()));
    return chain;
}

std::vector<LONG> EventTypes(CEventSink* sink) {
    std::vector<LONG> types;
    for (const CComPtr<IKItem>& event : sink->Events()) {
        // Events passed on from the transfer carry no sync type and are left out, so positions in
        // this list need not match those in sink->Events().
        if (Has(event, SYNC_EVENT_PROPERTY_TYPE, SYNC_EVENT_NS))
            types.push_back(static_cast<LONG>(
                CJVariant::ToInt(Get(event, SYNC_EVENT_PROPERTY_TYPE, SYNC_EVENT_NS))));
    }
    return types;
}

std::vector<CComPtr<IKItem>> EventsOfType(CEventSink* sink, LONG type) {
    std::vector<CComPtr<IKItem>> events;
    for (const CComPtr<IKItem>& event : sink->Events()) {
        // Has comes first, so an event without a sync type is never converted and compared with
        // the type asked for.
        if (Has(event, SYNC_EVENT_PROPERTY_TYPE, SYNC_EVENT_NS) &&
            CJVariant::ToInt(Get(event, SYNC_EVENT_PROPERTY_TYPE, SYNC_EVENT_NS)) == type)
            events.push_back(event);
    }
    return events;
}

std::vector<std::wstring> Guids(IKEnum* piEnum) {
    std::vector<std::wstring> guids;
    // A null enumeration gives an empty list, which a test cannot tell from an enumeration without
    // elements.
    for (LONG i = 0; piEnum && i < Count(piEnum); ++i) guids.push_back(GuidOf(At(piEnum, i)));
    return guids;
}

// Keeps one entry per logged call whose method name matches exactly, in log order, so the index of
// an entry is the number of that call.
std::vector<std::vector<std::wstring>> LoggedGuids(IKTransferTestControl* control,
                                                   const wchar_t* method) {
    std::vector<std::vector<std::wstring>> calls;
    CComPtr<IKEnum> log;
    EXPECT_EQ(S_OK, control->get_CallLog(&log));
    for (LONG i = 0; log && i < Count(log); ++i) {
        CComPtr<IKItem> call = At(log, i);
        if (CJVariant::ToString(Get(call, KTRANSFER_CALLLOG_METHOD, KTRANSFER_CALLLOG_NS)) !=
            method)
            continue;
        std::vector<std::wstring> guids;
        // A call logged without GUIDs still adds an empty list. Skipping it would shift the later
        // entries and make LoggedCalls count too few.
        if (Has(call, KTRANSFER_CALLLOG_GUIDS, KTRANSFER_CALLLOG_NS))
            guids = Strings(Get(call, KTRANSFER_CALLLOG_GUIDS, KTRANSFER_CALLLOG_NS));
        calls.push_back(guids);
    }
    return calls;
}

size_t LoggedCalls(IKTransferTestControl* control, const wchar_t* method) {
    return LoggedGuids(control, method).size();
}

// The raw pointer is not counted: it is good only as long as the returned transfer, or another
// reference to it, is held. The log is kept by address and must outlive the transfer.
CComPtr<IKTransfer> NewScriptedTransfer(CScriptedTransfer** raw, CallLog& log) {
    CComObject<CScriptedTransfer>* p = nullptr;
    EXPECT_EQ(S_OK, CComObject<CScriptedTransfer>::CreateInstance(&p));
    *raw = p;
    // CreateInstance leaves the reference count at zero. This smart pointer takes the first
    // reference, so it has to exist before the object is handed to anything that might add and
    // release one.
    CComPtr<IKTransfer> transfer(p);
    p->log = &log;
    p->configuration = NewItem();
    Put(p->configuration, TRANSFER_CONFIG_PROPERTY_UID, TRANSFER_CONFIG_NS, CComVariant(L"uid-s"));
    Put(p->configuration, TRANSFER_CONFIG_PROPERTY_TRANSFERTYPE, TRANSFER_CONFIG_NS,
        CComVariant(L"vistrane"));
    return transfer;
}

void K2XTest::SetUp() {
    ServiceTest::SetUp();
    // The static initialiser runs once per process, while the registration below is repeated for
    // every test. A failed assertion in KeepLoaded leaves only that function, so the load is not
    // tried again by later tests.
    static bool loaded = [] {
        for (const char* name : {"KTranscodeServer", "KSynchronizationService"}) KeepLoaded(name);
        return true;
    }();
    (void)loaded;
    for (const char* name : {"KTranscodeServer", "KSynchronizationService"})
        ASSERT_EQ(S_OK, testsupport::RegisterModule(testsupport::ModulePath(name))) << name;
}

void K2XTest::TearDown() {
    ServiceTest::TearDown();
}

// With a null store the service is returned without a call to Init, for tests of the uninitialised
// state. A failed Init is reported but the service is still returned.
CComPtr<IKSynchronization> K2XTest::NewK2X(IKDataStore* piDS) {
    CComPtr<IKSynchronization> k2x;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_K2XService, nullptr, CLSCTX_ALL, IID_IKSynchronization,
                                     reinterpret_cast<void**>(&k2x)));
    if (k2x && piDS) {
        EXPECT_EQ(S_OK, k2x->Init(piDS, CKServiceCalls::Missing()));
    }
    return k2x;
}

// The serial number feeds the UID and both folders: "S1" gives the UID "uid-S1". Give each device
// in a test its own serial number to keep these apart.
Device K2XTest::MakeDevice(const std::wstring& serialNumber, const std::wstring& transferType,
                           std::vector<std::wstring> acceptedTypes,
                           const std::wstring& productCode) {
    ktransfer::TransferConfig config;
    config.serialNumber = serialNumber;
    config.key = config.name = L"vistrane";
    config.uid = L"uid-" + serialNumber;
    config.productCode = productCode;
    config.transferType = transferType;
    config.acceptedTypes = std::move(acceptedTypes);
    config.capabilities = ktransfer::CapabilityMask({2, 5});
    config.storeFolder = ktransfer::DefaultStoreFolder(serialNumber, config.key);
    config.receiveFolder = ktransfer::DefaultReceiveFolder(serialNumber, config.key);
    // The configuration must be written before FindDevice runs, because the factory is asked for
    // the device rather than being handed this object.
    ktransfer::WriteTransfer(config);
    return FindDevice(serialNumber);
}

Device K2XTest::FindDevice(const std::wstring& serialNumber) {
    CComPtr<IKTransferFactory> factory;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_KTransferFactory, nullptr, CLSCTX_ALL,
                                     IID_IKTransferFactory, reinterpret_cast<void**>(&factory)));
    CComPtr<IKItem> query = NewItem();
    Put(query, TRANSFER_CONFIG_PROPERTY_SERIALNUMBER, TRANSFER_CONFIG_NS,
        CComVariant(serialNumber.c_str()));
    Put(query, TRANSFER_CONFIG_PROPERTY_TRANSFERENUMCLSID, TRANSFER_CONFIG_NS,
        CComVariant(L"{B0551A7B-80C4-4D7C-A71A-7C0B1BBA8A00}"));
    CComPtr<IKEnum> transfers;
    EXPECT_EQ(S_OK, factory->GetTransfers(query, CKServiceCalls::Missing(), &transfers));
    Device device;
    // Only the first match is taken. With none, the device keeps null pointers and the check below
    // records the failure.
    if (transfers && Count(transfers) > 0) {
        CComVariant element;
        transfers->get_Item(CComVariant(0, VT_INT), &element);
        // The variant owns its own reference and drops it at the end of this block. QueryInterface
        // adds the one that device.transfer keeps.
        if (element.vt == VT_UNKNOWN)
            element.punkVal->QueryInterface(IID_IKTransfer,
                                            reinterpret_cast<void**>(&device.transfer));
    }
    EXPECT_NE(nullptr, device.transfer.p);
    if (device.transfer)
        device.transfer->QueryInterface(IID_IKTransferTestControl,
                                        reinterpret_cast<void**>(&device.control));
    return device;
}

std::wstring K2XTest::WriteBytes(const std::string& name, const std::string& bytes) {
    std::string path = ScratchDir() + "/" + name;
    // Binary mode keeps image bytes free of line-end translation. The temporary stream closes at
    // the end of the statement, so the content is flushed before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return platform::FromUtf8(path);
}

std::wstring K2XTest::WriteJpeg(const std::string& name, const std::vector<std::string>& albums) {
    using namespace kitemplugins_test;
    // Each album becomes a comment segment of its own ahead of the tables and the scan: "Trip" is
    // written as "Album=Trip". Without albums no comment segment is written.
    Bytes bytes = kSoi + App0();
    for (const std::string& album : albums) bytes = bytes + JpegComment("Album=" + album);
    bytes = bytes + Dqt() + Sof() + Dht() + Sos() + kScanData + kEoi;
    return WriteBytes(name, std::string(bytes.begin(), bytes.end()));
}

std::wstring K2XTest::WritePng(const std::string& name, const std::vector<std::string>& albums) {
    using namespace kitemplugins_test;
    // The text chunks stand between the header and the image data. Several albums give several
    // chunks with the same keyword "Album".
    Bytes bytes = kPngSignature + Ihdr();
    for (const std::string& album : albums) bytes = bytes + PngText("Album", album);
    bytes = bytes + Idat() + Iend();
    return WriteBytes(name, std::string(bytes.begin(), bytes.end()));
}

// The GUID doubles as the title, and the path is stored as the URI without a check that the file
// exists. The modification date is the same fixed value for every image, its half meaning noon.
CComPtr<IKItem> K2XTest::StoreImage(IKDataStore* piDS, const std::wstring& guid,
                                    const std::wstring& path, const std::wstring& itemType) {
    CComPtr<IKItem> item = NewItem(guid);
    Put(item, METADATA_PROPERTY_ITEMTYPE, METADATA_NS, CComVariant(itemType.c_str()));
    Put(item, METADATA_PROPERTY_URI, METADATA_NS, CComVariant(path.c_str()));
    Put(item, METADATA_PROPERTY_TITLE, METADATA_NS, CComVariant(guid.c_str()));
    Put(item, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS, CComVariant(45000.5, VT_DATE));
    return Store(piDS, item);
}

// Sets the schema type itself and, unlike StoreImage, gives the item neither a URI nor a
// modification date.
CComPtr<IKItem> K2XTest::StorePlain(IKDataStore* piDS, const std::wstring& guid,
                                    const std::wstring& itemType) {
    CComPtr<IKItem> item = NewItem(guid);
    EXPECT_EQ(S_OK, item->put_SchemaType(CComBSTR(SCHEMA_TYPE_ITEM)));
    Put(item, METADATA_PROPERTY_ITEMTYPE, METADATA_NS, CComVariant(itemType.c_str()));
    Put(item, METADATA_PROPERTY_TITLE, METADATA_NS, CComVariant(guid.c_str()));
    return Store(piDS, item);
}

CComPtr<IKItem> K2XTest::StoreLink(IKDataStore* piDS, const std::wstring& guid,
                                   const std::wstring& from, const std::wstring& to,
                                   const std::wstring& relation) {
    CComPtr<IKItem> link = NewItem(guid);
    EXPECT_EQ(S_OK, link->put_SchemaType(CComBSTR(SCHEMA_TYPE_LINK)));
    Put(link, METADATA_PROPERTY_FROMGUID, METADATA_NS, CComVariant(from.c_str()));
    Put(link, METADATA_PROPERTY_TOGUID, METADATA_NS, CComVariant(to.c_str()));
    // An empty relation leaves the property off altogether instead of storing empty text, because
    // lookups treat a missing relation as a case of its own (ISNULL).
    if (!relation.empty())
        Put(link, METADATA_PROPERTY_RELATION, METADATA_NS, CComVariant(relation.c_str()));
    return Store(piDS, link);
}

}  // namespace k2xtest
