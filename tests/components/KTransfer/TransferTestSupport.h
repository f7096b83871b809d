// What the transfer tests share: a fixture with a fresh platform folder, the item
// library and KTransfer.so registered, simulated devices written to the registry, and a
// test subscriber that records the events of a transfer and can act inside its handler.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "DeviceConfig.h"
#include "ItemLibrary.h"
#include "KEventLib.h"
#include "KNamespaces.h"
#include "KTransferLib.h"
#include "KTransferTestControl.h"
#include "PlatformFolder.h"
#include "atl/Atl.h"

// Hidden like the class library whose templates these types use.
CORVANE_ATL_BEGIN_MODULE_LOCAL

namespace ktransfertest {

inline constexpr DWORD kWait = 10000;  // ms; only reached when something is broken
inline constexpr wchar_t kTestNs[] = L"urn:test";

// One event as the subscriber saw it.
struct SeenEvent {
    LONG type = 0;  // 0 when the event had no "EventType"
    CComPtr<IKItem> event;
    DWORD threadId = 0;
};

// The subscriber: an IKEventSink that keeps every event; OnEvent runs the handler (if
// any) on the transfer's event thread before it returns.
class ATL_NO_VTABLE TestSubscriber : public CComObjectRootEx<CComMultiThreadModel>,
                                     public IKEventSink {
public:
    BEGIN_COM_MAP(TestSubscriber)
    COM_INTERFACE_ENTRY(IKEventSink)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    static CComPtr<TestSubscriber> Make();

    STDMETHODIMP GetTypeInfoCount(UINT* p) override;
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT*,
                        EXCEPINFO*, UINT*) override;

    // Runs inside OnEvent for every event from now on (set before the events come).
    void SetHandler(std::function<void(const SeenEvent&)> handler);
    // Waits until at least n events, or at least one end event (1, 3, 4), arrived.
    bool WaitForCount(size_t n, DWORD ms = kWait);
    bool WaitForEnd(DWORD ms = kWait);
    std::vector<SeenEvent> Events();
    std::vector<LONG> Types();
    size_t CountOf(LONG type);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<SeenEvent> m_events;
    std::function<void(const SeenEvent&)> m_handler;
};

class TransferTest : public testsupport::PlatformTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes a transfer of a device into the registry (defaults: name "sync", all types,
    // the given capabilities, folders below the platform folder).
    ktransfer::TransferConfig MakeDevice(const std::wstring& serialNumber,
                                         std::vector<LONG> capabilities,
                                         const std::wstring& name = L"sync");
    CComPtr<IKEnum> GetTransfers(const std::wstring& serialNumber,
                                 const wchar_t* enumClsid = nullptr);
    CComPtr<IKTransfer> GetTransfer(const std::wstring& serialNumber, size_t index = 0);
    CComPtr<IKTransferTestControl> Control(IKTransfer* piTransfer);
    CComPtr<TestSubscriber> Subscribe(IKTransfer* piTransfer);
    void SetClientId(IKTransfer* piTransfer, const wchar_t* clientId);

private:
    std::unique_ptr<ItemLibrary> m_items;
    bool m_bComInitialized = false;
};

// ---- Items ----------------------------------------------------------------------------

CComPtr<IKItem> NewItem(const std::wstring& guid = {});
CComPtr<IKEnum> NewEnum(std::initializer_list<IKItem*> items = {});
CComVariant Get(IKItem* piItem, const wchar_t* name, const wchar_t* ns);
bool Has(IKItem* piItem, const wchar_t* name, const wchar_t* ns);
void Put(IKItem* piItem, const wchar_t* name, const wchar_t* ns, const CComVariant& value);
std::wstring GuidOf(IKItem* piItem);
LONG Count(IKEnum* piEnum);
CComPtr<IKItem> At(IKEnum* piEnum, LONG index);
// The element itself, whatever object it is.
CComPtr<IUnknown> ElementAt(IKEnum* piEnum, LONG index);
// The item carried by an item event.
CComPtr<IKItem> ItemOf(const SeenEvent& event);
LONG StatusOf(const SeenEvent& event);  // 0 when absent
CComPtr<IKItem> DeleteMarker(const std::wstring& guid, LONG mode);
CComVariant I4Array(std::vector<LONG> values);
CComVariant Missing();
CComVariant Int(LONG value);  // VT_INT
// The call log's entries with that method name.
std::vector<CComPtr<IKItem>> Calls(IKTransferTestControl* piControl, const wchar_t* method);
std::vector<std::wstring> Strings(const VARIANT& array);

}  // namespace ktransfertest

CORVANE_ATL_END_MODULE_LOCAL
