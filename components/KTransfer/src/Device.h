// The simulated device behind a transfer: one object per configured transfer of a
// device (serial number, transfer key and store folder) in the process, shared by every
// transfer object that links to it. It owns the device's item store (opened on first
// use), applies what the PC sends and deletes, tells each client (by "ClientID") what
// changed since its last completed exchange, and holds what the test control scripts
// and the log of every call made on its transfers.
//
// Free-threaded; its lock is a leaf (never held while calling out of the component).
// Failures throw CKTransferError.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "DeviceConfig.h"
#include "DeviceStore.h"
#include "ItemAccess.h"
#include "KItemsLib.h"
#include "atl/Atl.h"

namespace ktransfer {

// What the test control scripted for the next exchange.
struct ExchangeScript {
    struct ScriptedEnd {
        LONG afterItems = 0;
        LONG endType = 0;
        std::wstring errorXml;
    };
    std::vector<ScriptedEnd> ends;              // the first one reached wins
    std::vector<std::pair<LONG, LONG>> events;  // (after items, event type), in order
    bool resend = false;
    LONG endMode = 0;
};

struct CallRecord {
    std::wstring method;
    DWORD threadId = 0;
    std::vector<std::pair<std::wstring, CComVariant>> arguments;
};

class CKDevice {
public:
    // The process's device object for the transfer, made on first use.
    static std::shared_ptr<CKDevice> Get(const TransferConfig& config);

    explicit CKDevice(TransferConfig config);
    CKDevice(const CKDevice&) = delete;
    CKDevice& operator=(const CKDevice&) = delete;

    // ---- Items --------------------------------------------------------------------

    // Stores a copy of a sent item for the client: 1 added, 3 updated, 4 unchanged.
    LONG ApplyItem(IKItem* piItem, const std::wstring& clientId);
    // Deletes hard (the item is gone) or soft (kept aside); mode as TRANSFER_ITEM_NS
    // "DeleteMode", anything but soft counting as hard.
    void DeleteItem(const std::wstring& guid, LONG mode, const std::wstring& clientId);
    // A change made on the device itself.
    void PutDeviceItem(IKItem* piItem);
    void RemoveDeviceItem(const std::wstring& guid);

    struct Changes {
        std::vector<DeviceRecord> changed;  // live items to send
        std::vector<DeviceRecord> removed;  // items deleted on the device since
        int64_t mark = 0;                   // to record once the exchange completed
    };
    // What the client has not seen yet: every change since its last completed exchange
    // that it did not make itself, and what it failed to take before.
    Changes ChangesFor(const std::wstring& clientId);
    void CompleteExchange(const std::wstring& clientId, int64_t mark);
    // The client's report on a received item: an error keeps it due for the next time.
    void RecordReceiveStatus(const std::wstring& clientId, const std::wstring& guid, LONG status);

    std::vector<DeviceRecord> Items(bool bIncludeRemoved);
    std::optional<DeviceRecord> FindLive(const std::wstring& guid);
    // FindLive of each GUID, in their order, read at one moment.
    std::vector<std::optional<DeviceRecord>> FindLive(const std::vector<std::wstring>& guids);
    // The live items' list entries, in the order of Items(false).
    std::vector<DeviceListEntry> ListEntries();
    // The item as the device hands it out; with a file, that file copied to the receive
    // folder and "URI" naming the copy.
    CComPtr<IKItem> ToItem(const DeviceRecord& record, bool bWithFileCopy);
    // The device's list entry: GUID and METADATA_NS "LastModifiedDate" only.
    CComPtr<IKItem> ToListEntry(const DeviceListEntry& entry);

    // Makes the items and enumerations of the device's transfers.
    CKItemMaker& Maker() { return m_maker; }

    // ---- Test control -------------------------------------------------------------

    void ScriptStatuses(const std::vector<LONG>& statuses);
    // The next scripted status, or false when none is left.
    bool NextScriptedStatus(LONG& status);
    ExchangeScript& Script() { return m_script; }  // under Lock() only
    ExchangeScript TakeScript();
    std::unique_lock<std::mutex> Lock() { return std::unique_lock(m_mutex); }

    // End events held back; ReleaseEndEvents runs each (they post to their transfers).
    void HoldEnd(std::function<void()> release);
    void ReleaseEndEvents();

    void Log(CallRecord record);
    std::vector<CallRecord> CallLog();
    void ClearCallLog();

    // Work queued or running on any transfer of the device.
    void BeginWork();
    void EndWork();
    bool WaitForIdle(DWORD milliseconds);

private:
    CKDeviceStore& Store();
    std::wstring FileFolder() const;

    const TransferConfig m_config;
    CKItemMaker m_maker;
    std::mutex m_storeMutex;  // guards m_store's opening; before m_mutex in the lock order
    std::unique_ptr<CKDeviceStore> m_store;

    std::mutex m_mutex;  // guards everything below; a leaf
    std::condition_variable m_idle;
    ExchangeScript m_script;
    std::deque<LONG> m_statuses;
    std::vector<std::function<void()>> m_heldEnds;
    std::vector<CallRecord> m_log;
    int m_nWork = 0;
};

// The "client" under which a ClientID's changes are kept; the device's own changes are
// kept under another name, so that no ClientID can pass for the device.
std::wstring ClientKey(const std::wstring& clientId);

// The current UTC time as an OLE date.
double NowAsOleDate();

}  // namespace ktransfer
