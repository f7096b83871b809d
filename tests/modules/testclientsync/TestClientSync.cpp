// The test client-sync module: one client sync, registered under the ClientSync key,
// that stands for a client sync of another component. Init makes it ready for any serial
// number; StartSync raises Progress 0 of 2, one Log event (an unchanged item sent to
// the device), Progress 2 of 2 and Completed, and counts the run in the registry
// ("HKEY_CURRENT_USER\Software\Quarrin\Corvane\TestClientSync": "Runs", "LastSerial"),
// where a test in another process can read it. With "HoldUntilAbort" set to 1 there,
// StartSync waits (up to 60 s) for an AbortSync; an AbortSync makes the run raise
// Aborted instead of its item.
#include <atomic>

#include "KEvent/KEventDispatcher.h"
#include "KNamespaces.h"
#include "KSynchronizationService/KSynchronizationServiceLib.h"
#include "atl/Atl.h"
#include "common/JCOMUtilities.h"
#include "common/JEvent.h"
#include "common/JException.h"
#include "common/JLock.h"
#include "common/JRegistry.h"

namespace {

// Plays a whole synchronization run on the caller's thread and reports it as events.
// FinalConstruct makes the configuration item and marks it not initialized, Init stores the serial
// number and marks it supported, and StartSync builds one item per event and passes it to
// DispatchEvent. AbortSync reaches a waiting run from another thread through an atomic flag and an
// event object. The helpers above the class throw on failure, so the methods that use them work
// inside JTRY blocks.
constexpr CLSID CLSID_TestClientSync = MakeGUID("C7E41D52-9A3B-4F08-B6D1-2E5A7C9F0B13");
constexpr wchar_t kRunsKey[] = L"HKEY_CURRENT_USER\\Software\\Quarrin\\Corvane\\TestClientSync";

// Sets one property, identified by name and namespace, and throws a COM error if either step
// fails, so callers can chain calls without checking results.
void Put(IKItem* item, const wchar_t* name, const wchar_t* ns, const VARIANT& value) {
    CComPtr<IKProperties> properties;
    HRESULT hr = item->get_Properties(&properties);
    if (SUCCEEDED(hr)) hr = properties->put_Property(CComBSTR(name), CComBSTR(ns), value);
    if (FAILED(hr)) _com_issue_error(hr);
}

CComPtr<IKItem> NewItem() {
    CComPtr<IKItem> item;
    CJCOMUtils::CreateObject(CLSID_KItem, L"KItemsLib::KItem", CLSCTX_ALL).QueryInterface(&item);
    // The query's own result is not looked at; a pointer still null is how its failure shows.
    if (!item) _com_issue_error(E_NOINTERFACE);
    return item;
}

// The type is given explicitly because CComVariant makes a VT_I4 of an integer by default, while
// these properties are to hold VT_INT.
CComVariant Int(LONG n) {
    return CComVariant(static_cast<int>(n), VT_INT);
}

class ATL_NO_VTABLE CTestClientSync : public CComObjectRootEx<CComMultiThreadModel>,
                                      public CComCoClass<CTestClientSync, &CLSID_TestClientSync>,
                                      public IKClientSync,
                                      public ISupportErrorInfo,
                                      public CKEventDispatcher<CTestClientSync> {
public:
    DECLARE_CLASS_NAME(CTestClientSync)
    DECLARE_REGISTRY_RESOURCEID(102)
    BEGIN_COM_MAP(CTestClientSync)
    COM_INTERFACE_ENTRY(IKClientSync)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    COM_INTERFACE_ENTRY(IConnectionPointContainer)
    END_COM_MAP()
    BEGIN_CONNECTION_POINT_MAP(CTestClientSync)
    CONNECTION_POINT_ENTRY(IID_IKEventSink)
    END_CONNECTION_POINT_MAP()

    HRESULT FinalConstruct() {
        // This work can fail, and unlike a constructor FinalConstruct can report that as an
        // HRESULT, which makes the creation fail. The event is initialized first, so it is ready
        // before a client can call AbortSync.
        JTRY {
            m_AbortEvent.Init(true, false, nullptr);
            m_piConfiguration = NewItem();
            Put(m_piConfiguration, CLIENTSYNC_CONFIG_PROPERTY_SUPPORT, CLIENTSYNC_CONFIG_NS,
                Int(EKClientSyncSupportState_NotInitialized));
            return S_OK;
        }
        JCATCH_COM(L"CTestClientSync::FinalConstruct", IID_IKClientSync)
    }

    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override {
        // S_OK tells a client that the error info left by a failed IKClientSync method belongs to
        // that call. It is the same interface id that the JCATCH_COM lines name.
        return riid == IID_IKClientSync ? S_OK : S_FALSE;
    }

    STDMETHOD(Init)(BSTR strSerialNumber, VARIANT_BOOL* pbRetVal) override {
        // The return value is optional here, and a null serial number is stored as an empty
        // string. A second Init replaces the serial number and sets the same properties again.
        JTRY {
            if (pbRetVal) *pbRetVal = VARIANT_TRUE;
            m_serial = strSerialNumber ? strSerialNumber : L"";
            Put(m_piConfiguration, CLIENTSYNC_CONFIG_PROPERTY_NAME, CLIENTSYNC_CONFIG_NS,
                CComVariant(L"Test Client Sync"));
            Put(m_piConfiguration, CLIENTSYNC_CONFIG_PROPERTY_SUPPORT, CLIENTSYNC_CONFIG_NS,
                Int(EKClientSyncSupportState_Supported));
            return S_OK;
        }
        JCATCH_COM(L"CTestClientSync::Init", IID_IKClientSync)
    }

    STDMETHOD(StartSync)() override {
        // The run is counted before its first event, so an aborted run counts as well. With no
        // "Runs" value yet, the default 0 is read and 1 is written. A listener that has seen
        // Progress 0 of 2 can therefore rely on both registry values being there.
        JTRY {
            DWORD runs = CJRegistry::GetDWORDValue(kRunsKey, L"Runs", 0);
            CJRegistry::SetValue(kRunsKey, L"Runs", runs + 1);
            CJRegistry::SetValue(kRunsKey, L"LastSerial", m_serial.c_str());
            RaiseProgress(0, 2);
            if (CJRegistry::GetDWORDValue(kRunsKey, L"HoldUntilAbort", 0) == 1)
                m_AbortEvent.WaitForEvent(60000);
            if (m_bAbort.exchange(false)) {
                // The exchange reads and clears the flag in one step, so one abort ends one run
                // and the next starts unmarked. An AbortSync that came before the run or without
                // the hold is found here too. Both branches go on to Progress 2 of 2 and
                // Completed, so a listener can take Completed as the end in either case.
                Raise(EKClientSyncEventType_Aborted);
            } else {
                CComPtr<IKItem> log = NewItem();
                Put(log, CLIENTSYNC_EVENT_PROPERTY_TYPE, CLIENTSYNC_EVENT_NS,
                    Int(EKClientSyncEventType_Log));
                Put(log, CLIENTSYNC_EVENT_PROPERTY_DIRECTION, CLIENTSYNC_EVENT_NS,
                    Int(EKClientSyncDirection_PCToKC));
                Put(log, CLIENTSYNC_EVENT_PROPERTY_STATUS, CLIENTSYNC_EVENT_NS,
                    Int(EKClientSyncStatus_Ignored));
                Put(log, CLIENTSYNC_EVENT_PROPERTY_MIMETYPE, CLIENTSYNC_EVENT_NS,
                    CComVariant(L"text/plain"));
                Put(log, CLIENTSYNC_EVENT_PROPERTY_TITLE, CLIENTSYNC_EVENT_NS,
                    CComVariant(L"test client note"));
                // Dispatched only once all properties are set, because a listener may read the
                // item as soon as it is handed over.
                DispatchEvent(log);
            }
            RaiseProgress(2, 2);
            Raise(EKClientSyncEventType_Completed);
            return S_OK;
        }
        JCATCH_COM(L"CTestClientSync::StartSync", IID_IKClientSync)
    }
    STDMETHOD(AbortSync)() override {
        // The flag must be set before the event. In the other order StartSync could wake, still
        // find the flag false and send its item as if nobody had aborted.
        m_bAbort = true;
        m_AbortEvent.Set();
        return S_OK;
    }
    STDMETHOD(Clear)() override { return S_OK; }
    STDMETHOD(ShowConfig)() override { return S_OK; }
    STDMETHOD(ShowLog)() override { return S_OK; }
    STDMETHOD(get_Configuration)(IKItem** pVal) override {
        // The temporary CComPtr adds a reference and Detach passes it to the caller, who must
        // release it. The member keeps its own, and the caller gets the live item, not a snapshot:
        // a later Init shows in it.
        if (!pVal) return E_POINTER;
        *pVal = CComPtr<IKItem>(m_piConfiguration).Detach();
        return S_OK;
    }
    STDMETHOD(QueryCapability)(LONG, VARIANT_BOOL* pbRetVal) override {
        // Answers no for every capability number, with S_OK because the question itself was valid.
        if (!pbRetVal) return E_POINTER;
        *pbRetVal = VARIANT_FALSE;
        return S_OK;
    }

private:
    // For events that consist of a type alone, here Aborted and Completed.
    void Raise(LONG nType) {
        CComPtr<IKItem> e = NewItem();
        Put(e, CLIENTSYNC_EVENT_PROPERTY_TYPE, CLIENTSYNC_EVENT_NS, Int(nType));
        DispatchEvent(e);
    }
    // Done and total are LONGLONG and so arrive as VT_I8, whereas the event type is a VT_INT; a
    // listener has to accept both. The run calls this with 0 of 2 and 2 of 2.
    void RaiseProgress(LONGLONG nDone, LONGLONG nTotal) {
        CComPtr<IKItem> e = NewItem();
        Put(e, CLIENTSYNC_EVENT_PROPERTY_TYPE, CLIENTSYNC_EVENT_NS,
            Int(EKClientSyncEventType_Progress));
        Put(e, CLIENTSYNC_EVENT_PROPERTY_DONE, CLIENTSYNC_EVENT_NS, CComVariant(nDone));
        Put(e, CLIENTSYNC_EVENT_PROPERTY_TOTAL, CLIENTSYNC_EVENT_NS, CComVariant(nTotal));
        DispatchEvent(e);
    }

    CComPtr<IKItem> m_piConfiguration;
    std::wstring m_serial;
    // Atomic because AbortSync writes it on one thread while StartSync reads it on another, with
    // no lock between them.
    std::atomic<bool> m_bAbort{false};
    CJEvent m_AbortEvent;
};

class CTestClientSyncModule : public CAtlDllModuleT<CTestClientSyncModule> {
public:
    DECLARE_REGISTRY_APPID_RESOURCEID(101, "{C7E41D52-9A3B-4F08-B6D1-2E5A7C9F0B12}")
};

// The map links the CLSID to the class for the module object; a further class in this module would
// need its own entry here.
BEGIN_OBJECT_MAP(TestClientSyncObjectMap)
OBJECT_ENTRY(CLSID_TestClientSync, CTestClientSync)
END_OBJECT_MAP()

CTestClientSyncModule _AtlModule;

}  // namespace

#define TESTCLIENTSYNC_EXPORT extern "C" __attribute__((visibility("default")))

// S_OK lets the COM runtime unload the module; S_FALSE keeps it loaded while objects or locks
// remain.
TESTCLIENTSYNC_EXPORT HRESULT DllCanUnloadNow() {
    return _AtlModule.DllCanUnloadNow();
}
TESTCLIENTSYNC_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return _AtlModule.DllGetClassObject(rclsid, riid, ppv);
}
// No type library of its own to register.
TESTCLIENTSYNC_EXPORT HRESULT DllRegisterServer() {
    return _AtlModule.DllRegisterServer(FALSE);
}
// FALSE leaves type libraries out, matching what DllRegisterServer wrote.
TESTCLIENTSYNC_EXPORT HRESULT DllUnregisterServer() {
    return _AtlModule.DllUnregisterServer(FALSE);
}
