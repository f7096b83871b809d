// The simulated device: how sent items, deletions and the device's own changes become
// records of its store, and how a client's unseen changes are found again.
#include "Device.h"

#include <chrono>
#include <map>

#include "FileContent.h"
#include "ItemAccess.h"
#include "KNamespaces.h"
#include "TransferError.h"
#include "platform/Win32.h"

namespace ktransfer {

namespace {

// Every client origin starts with "client:", so a ClientID "device" becomes "client:device" and
// never equals this one. ChangesFor relies on that to send the device's own changes to each
// client.
constexpr wchar_t kDeviceOrigin[] = L"device";

// Changes only a to z, without regard to locale; other letters stay as they are. It serves for
// keys compared without regard to case, such as serial numbers and GUIDs.
std::wstring Upper(std::wstring text) {
    for (wchar_t& c : text)
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    return text;
}

// What an item carries that the device keeps: everything but the instructions to the
// transfer.
std::vector<PropertyRecord> ContentOf(IKItem* piItem) {
    std::vector<PropertyRecord> records = ReadProperties(piItem);
    // The instructions must go before ApplyItem compares contents; otherwise an item that differs
    // only in an instruction would count as updated.
    std::erase_if(records, [](const PropertyRecord& r) { return r.ns == TRANSFER_ITEM_NS; });
    return records;
}

std::wstring SchemaTypeOf(IKItem* piItem) {
    CComBSTR type;
    Check(piItem->get_SchemaType(&type), L"The item's schema type could not be read.");
    return type.m_str ? std::wstring(type.m_str, SysStringLen(type.m_str)) : std::wstring();
}

// The result points into the given vector, so it holds only while that vector lives unchanged.
// Null when no record has both the name and the namespace.
const PropertyRecord* FindRecord(const std::vector<PropertyRecord>& records, const wchar_t* name,
                                 const wchar_t* ns) {
    for (const PropertyRecord& r : records)
        if (r.name == name && r.ns == ns) return &r;
    return nullptr;
}

std::wstring UriOf(const std::vector<PropertyRecord>& records) {
    const PropertyRecord* uri = FindRecord(records, METADATA_PROPERTY_URI, METADATA_NS);
    if (uri == nullptr) return {};
    CComVariant value;
    DecodeValue(*uri, &value);
    return VariantText(value);
}

// An empty path means the record has no file. The result of the deletion is ignored: by then the
// store already holds the new record, and a leftover file must not turn that into a failure.
void DeleteDeviceFile(const std::wstring& path) {
    if (!path.empty()) DeleteFileW(path.c_str());
}

std::mutex g_devicesMutex;  // guards g_devices
// Weak pointers, so the map keeps no device alive: when the last holder lets go, the device ends
// with its scripts, held events and log.
std::map<std::wstring, std::weak_ptr<CKDevice>> g_devices;

}  // namespace

std::wstring ClientKey(const std::wstring& clientId) {
    return L"client:" + clientId;
}

double NowAsOleDate() {
    SYSTEMTIME now;
    GetSystemTime(&now);
    double date = 0;
    SystemTimeToVariantTime(&now, &date);
    return date;
}

std::shared_ptr<CKDevice> CKDevice::Get(const TransferConfig& config) {
    // The line feeds keep the parts apart, so "A" with "BC" and "AB" with "C" give different keys.
    // Registry key names ignore case, hence the upper case; the store folder is compared exactly
    // as written.
    std::wstring key =
        Upper(config.serialNumber) + L'\n' + Upper(config.key) + L'\n' + config.storeFolder;
    std::lock_guard lock(g_devicesMutex);
    std::erase_if(g_devices, [](const auto& entry) { return entry.second.expired(); });
    // For an unknown key the subscript adds an empty weak pointer, whose lock gives null, and the
    // entry is filled below. A device that is still alive keeps the configuration it was made
    // with; the rest of the one passed here is then not used.
    if (auto device = g_devices[key].lock()) return device;
    auto device = std::make_shared<CKDevice>(config);
    g_devices[key] = device;
    return device;
}

CKDevice::CKDevice(TransferConfig config) : m_config(std::move(config)) {}

CKDeviceStore& CKDevice::Store() {
    // If opening throws, m_store stays null and the next call tries again. Once set it is not
    // replaced, so the reference stays good after the lock is released, for as long as the device
    // lives.
    std::lock_guard lock(m_storeMutex);
    if (!m_store) m_store = OpenSqliteDeviceStore(m_config.storeFolder);
    return *m_store;
}

std::wstring CKDevice::FileFolder() const {
    return JoinPath(m_config.storeFolder, L"files");
}

LONG CKDevice::ApplyItem(IKItem* piItem, const std::wstring& clientId) {
    std::wstring guid = ItemGuid(piItem);
    if (guid.empty()) Fail(E_INVALIDARG, L"The item has no GUID.");
    DeviceRecord record;
    record.guid = guid;
    record.schemaType = SchemaTypeOf(piItem);
    record.properties = ContentOf(piItem);
    std::optional<DeviceRecord> existing = Store().Find(guid);
    bool bLive = existing && existing->state == DeviceItemState::Live;
    // Only the schema type and the properties are compared, not the file's content. Returning here
    // leaves the store and the files untouched, so the item keeps its earlier date and origin.
    if (bLive && existing->properties == record.properties &&
        existing->schemaType == record.schemaType)
        return ITEM_STATUS_IGNORED;
    // The order matters: copy the new file, store the record, then delete the old file. If the
    // copy or Put throws, the old record still names a file that exists.
    record.filePath = CopyIntoFolder(PathOfUri(UriOf(record.properties)), FileFolder());
    record.storedDate = NowAsOleDate();
    record.origin = ClientKey(clientId);
    Store().Put(record);
    if (existing) DeleteDeviceFile(existing->filePath);
    // A record that was soft-deleted or removed is not live, so sending that item again counts as
    // added, not updated.
    return bLive ? ITEM_STATUS_UPDATED : ITEM_STATUS_ADDED;
}

// Deleting an unknown or already removed item does nothing. A hard deletion of a soft-deleted item
// still goes through and turns it into a removed one.
void CKDevice::DeleteItem(const std::wstring& guid, LONG mode, const std::wstring& clientId) {
    std::optional<DeviceRecord> existing = Store().Find(guid);
    if (!existing || existing->state == DeviceItemState::Removed) return;
    DeviceRecord record = *existing;
    // The deleting client becomes the origin, so ChangesFor does not report the deletion back to
    // it.
    record.origin = ClientKey(clientId);
    record.storedDate = NowAsOleDate();
    if (mode == EKTransferDeleteMode_Soft) {
        // A second soft deletion writes nothing, so the first one's date and origin stay. The
        // first keeps the properties and the file too.
        if (existing->state == DeviceItemState::SoftDeleted) return;
        record.state = DeviceItemState::SoftDeleted;
    } else {
        // Only the fact of the deletion stays, so that other clients learn of it.
        record.state = DeviceItemState::Removed;
        record.properties.clear();
        record.filePath.clear();
    }
    Store().Put(record);
    if (record.state == DeviceItemState::Removed) DeleteDeviceFile(existing->filePath);
}

// Unlike ApplyItem this has no test for unchanged content: each call writes a record, and its
// origin makes it a change for every client.
void CKDevice::PutDeviceItem(IKItem* piItem) {
    std::wstring guid = ItemGuid(piItem);
    if (guid.empty()) Fail(E_INVALIDARG, L"The item has no GUID.");
    std::optional<DeviceRecord> existing = Store().Find(guid);
    DeviceRecord record;
    record.guid = guid;
    record.schemaType = SchemaTypeOf(piItem);
    record.properties = ContentOf(piItem);
    record.filePath = CopyIntoFolder(PathOfUri(UriOf(record.properties)), FileFolder());
    record.storedDate = NowAsOleDate();
    record.origin = kDeviceOrigin;
    Store().Put(record);
    if (existing) DeleteDeviceFile(existing->filePath);
}

void CKDevice::RemoveDeviceItem(const std::wstring& guid) {
    std::optional<DeviceRecord> existing = Store().Find(guid);
    if (!existing || existing->state == DeviceItemState::Removed) return;
    // Built afresh, so properties and file path stay empty and only the fact of the deletion is
    // stored, as after a hard deletion in DeleteItem.
    DeviceRecord record;
    record.guid = existing->guid;
    record.schemaType = existing->schemaType;
    record.storedDate = NowAsOleDate();
    record.origin = kDeviceOrigin;
    record.state = DeviceItemState::Removed;
    Store().Put(record);
    DeleteDeviceFile(existing->filePath);
}

CKDevice::Changes CKDevice::ChangesFor(const std::wstring& clientId) {
    CKDeviceStore& store = Store();
    std::wstring client = ClientKey(clientId);
    Changes changes;
    // The mark is read before the records, so a change stored meanwhile lies above it and waits.
    // With a client mark of 9 and a last sequence of 12, records 10 to 12 are looked at; a 13 that
    // appears now is left for the next exchange.
    changes.mark = store.LastSequence();
    int64_t since = store.ClientMark(client);
    std::vector<std::wstring> pending = store.Pending(client);
    std::map<std::wstring, bool> sent;
    for (DeviceRecord& record : store.ChangedSince(since)) {
        if (record.sequence > changes.mark || record.origin == client) continue;
        // Remembered so that an item that is both changed and pending goes out once. Upper case
        // makes the match independent of how the GUID was written.
        sent[Upper(record.guid)] = true;
        if (record.state == DeviceItemState::Live)
            changes.changed.push_back(std::move(record));
        else if (since != 0)  // a first exchange has nothing to forget
            changes.removed.push_back(std::move(record));
    }
    // Items the client reported as failed may lie below its mark, so the loop above would miss
    // them. One that is no longer live is dropped here; its deletion travels as a change of its
    // own.
    for (const std::wstring& guid : pending) {
        if (sent.count(Upper(guid))) continue;
        if (std::optional<DeviceRecord> record = FindLive(guid))
            changes.changed.push_back(std::move(*record));
    }
    return changes;
}

// Takes the mark that ChangesFor returned, not the store's latest sequence, so changes made during
// the exchange stay due. Without this call the next exchange offers the same changes again.
void CKDevice::CompleteExchange(const std::wstring& clientId, int64_t mark) {
    Store().SetClientMark(ClientKey(clientId), mark);
}

void CKDevice::RecordReceiveStatus(const std::wstring& clientId, const std::wstring& guid,
                                   LONG status) {
    if (guid.empty()) return;
    // Only the error status makes the item pending; any other status clears an earlier failure.
    Store().SetPending(ClientKey(clientId), guid, status == ITEM_STATUS_ERROR);
}

std::vector<DeviceRecord> CKDevice::Items(bool bIncludeRemoved) {
    return Store().List(bIncludeRemoved);
}

std::optional<DeviceRecord> CKDevice::FindLive(const std::wstring& guid) {
    std::optional<DeviceRecord> record = Store().Find(guid);
    if (record && record->state != DeviceItemState::Live) return std::nullopt;
    return record;
}

std::vector<std::optional<DeviceRecord>> CKDevice::FindLive(
    const std::vector<std::wstring>& guids) {
    std::vector<std::optional<DeviceRecord>> records = Store().FindAll(guids);
    // Entries that are not live are emptied, not erased, so that result i still belongs to GUID i.
    for (std::optional<DeviceRecord>& record : records)
        if (record && record->state != DeviceItemState::Live) record.reset();
    return records;
}

std::vector<DeviceListEntry> CKDevice::ListEntries() {
    return Store().ListEntries(METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS);
}

CComPtr<IKItem> CKDevice::ToItem(const DeviceRecord& record, bool bWithFileCopy) {
    CComPtr<IKItem> item = m_maker.NewItem();
    Check(item->put_GUID(CComBSTR(record.guid.c_str())), L"The item's GUID could not be written.");
    if (!record.schemaType.empty())
        Check(item->put_SchemaType(CComBSTR(record.schemaType.c_str())),
              L"The item's schema type could not be written.");
    WriteProperties(item, record.properties);
    if (record.state == DeviceItemState::SoftDeleted) {
        PutProperty(item, TRANSFER_ITEM_PROPERTY_DELETEMODE, TRANSFER_ITEM_NS,
                    CComVariant(static_cast<int>(EKTransferDeleteMode_Soft)));
    }
    // Without a copy the "URI" stays as it was stored; the device's own path stands only in
    // record.filePath.
    if (!bWithFileCopy) return item;
    // A path of the device's must never reach the PC: the content is copied under a name
    // of this component's, or the "URI" goes.
    std::wstring copy = CopyIntoFolder(record.filePath, m_config.receiveFolder);
    // No copy means there is no file to hand out. A "URI" that names a local path is then removed,
    // while one for which PathOfUri gives no path stays.
    if (!copy.empty())
        PutProperty(item, METADATA_PROPERTY_URI, METADATA_NS, CComVariant(copy.c_str()));
    else if (!PathOfUri(UriOf(record.properties)).empty())
        RemoveProperty(item, METADATA_PROPERTY_URI, METADATA_NS);
    return item;
}

CComPtr<IKItem> CKDevice::ToListEntry(const DeviceListEntry& listed) {
    CComPtr<IKItem> entry = m_maker.NewItem();
    Check(entry->put_GUID(CComBSTR(listed.guid.c_str())), L"The item's GUID could not be written.");
    PutProperty(entry, METADATA_PROPERTY_GUID, METADATA_NS, CComVariant(listed.guid.c_str()));
    // The stored date is the fallback: it stays when the item has no such property or its value
    // cannot be converted to a date, so each entry carries one.
    CComVariant date;
    date.vt = VT_DATE;
    date.date = listed.storedDate;
    if (listed.property) {
        CComVariant value;
        DecodeValue(*listed.property, &value);
        CComVariant converted;
        if (SUCCEEDED(VariantChangeType(&converted, &value, 0, VT_DATE))) date = converted;
    }
    PutProperty(entry, METADATA_PROPERTY_LASTMODIFIEDDATE, METADATA_NS, date);
    return entry;
}

// Appends to what is still queued: scripting 1, 2 and later 4 makes NextScriptedStatus give 1, 2,
// 4.
void CKDevice::ScriptStatuses(const std::vector<LONG>& statuses) {
    std::lock_guard lock(m_mutex);
    m_statuses.insert(m_statuses.end(), statuses.begin(), statuses.end());
}

bool CKDevice::NextScriptedStatus(LONG& status) {
    std::lock_guard lock(m_mutex);
    if (m_statuses.empty()) return false;
    status = m_statuses.front();
    m_statuses.pop_front();
    return true;
}

ExchangeScript CKDevice::TakeScript() {
    std::lock_guard lock(m_mutex);
    // Leaves a default script behind, so what was scripted applies to one exchange only.
    return std::exchange(m_script, ExchangeScript{});
}

void CKDevice::HoldEnd(std::function<void()> release) {
    std::lock_guard lock(m_mutex);
    m_heldEnds.push_back(std::move(release));
}

void CKDevice::ReleaseEndEvents() {
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(m_mutex);
        // Taken out under the lock but run without it: the mutex is not recursive, so a callback
        // that used this device's locked methods would block forever. Ends held while these run
        // wait for the next call.
        held.swap(m_heldEnds);
    }
    for (auto& release : held) release();
}

void CKDevice::Log(CallRecord record) {
    // Records the calling thread, so this must run on the thread that made the logged call.
    record.threadId = GetCurrentThreadId();
    std::lock_guard lock(m_mutex);
    m_log.push_back(std::move(record));
}

std::vector<CallRecord> CKDevice::CallLog() {
    std::lock_guard lock(m_mutex);
    return m_log;
}

void CKDevice::ClearCallLog() {
    std::lock_guard lock(m_mutex);
    m_log.clear();
}

// Each call needs one EndWork, on failure paths too; otherwise WaitForIdle can only time out.
void CKDevice::BeginWork() {
    std::lock_guard lock(m_mutex);
    ++m_nWork;
}

void CKDevice::EndWork() {
    {
        std::lock_guard lock(m_mutex);
        --m_nWork;
    }
    m_idle.notify_all();
}

bool CKDevice::WaitForIdle(DWORD milliseconds) {
    std::unique_lock lock(m_mutex);
    // Waiting releases the mutex, so EndWork can get in. Each wake-up checks the count again; the
    // result is false if work remains when the time is up, and true at once if there is none.
    return m_idle.wait_for(lock, std::chrono::milliseconds(milliseconds),
                           [this] { return m_nWork == 0; });
}

}  // namespace ktransfer
