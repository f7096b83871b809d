// COM error information: the per-thread slot that a failing method fills and its caller
// empties, and the standard error object. The object may be filled on one thread and
// read on another (it travels with the failure), so its fields sit behind a lock.
#include <atomic>
#include <mutex>
#include <new>

#include "platform/Automation.h"
#include "platform/Com.h"

namespace {

// Carries a failure's description from the method that failed to its caller. One object serves
// both interfaces under a single reference count: it is filled through ICreateErrorInfo, then
// queried for IErrorInfo and placed in the thread's slot by SetErrorInfo. GetErrorInfo moves it
// out again, so each failure is read once. Strings are copied on the way in and on the way out, so
// no caller shares a field's memory.
class ErrorInfo final : public IErrorInfo, public ICreateErrorInfo {
public:
    ErrorInfo() = default;
    ErrorInfo(const ErrorInfo&) = delete;
    ErrorInfo& operator=(const ErrorInfo&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        // Both bases contain an IUnknown, so one must be chosen; always answering with the same
        // one keeps the object's COM identity comparable.
        if (riid == IID_IUnknown || riid == IID_IErrorInfo)
            *ppv = static_cast<IErrorInfo*>(this);
        else if (riid == IID_ICreateErrorInfo)
            *ppv = static_cast<ICreateErrorInfo*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The decremented value is kept, because after the decrement another thread may delete the
        // object and m_refs can no longer be read.
        ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE GetGUID(GUID* pGUID) override {
        if (!pGUID) return E_INVALIDARG;
        std::lock_guard lock(m_mutex);
        *pGUID = m_guid;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSource(BSTR* p) override { return Get(m_source, p); }
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR* p) override { return Get(m_description, p); }
    HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* p) override { return Get(m_helpFile, p); }
    HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* pdwHelpContext) override {
        if (!pdwHelpContext) return E_INVALIDARG;
        std::lock_guard lock(m_mutex);
        *pdwHelpContext = m_helpContext;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetGUID(REFGUID rguid) override {
        std::lock_guard lock(m_mutex);
        m_guid = rguid;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR s) override { return Set(m_source, s); }
    HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR s) override { return Set(m_description, s); }
    HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR s) override { return Set(m_helpFile, s); }
    HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD dwHelpContext) override {
        std::lock_guard lock(m_mutex);
        m_helpContext = dwHelpContext;
        return S_OK;
    }

private:
    // Private, so that only Release can destroy the object.
    ~ErrorInfo() {
        SysFreeString(m_source);
        SysFreeString(m_description);
        SysFreeString(m_helpFile);
    }

    // Copies by stored length, which preserves embedded nulls. An unset field gives a null string
    // and S_OK; the caller frees the copy.
    HRESULT Get(const BSTR& field, BSTR* out) {
        if (!out) return E_INVALIDARG;
        std::lock_guard lock(m_mutex);
        *out = nullptr;
        if (field && !(*out = SysAllocStringLen(field, SysStringLen(field)))) return E_OUTOFMEMORY;
        return S_OK;
    }
    // Allocates before touching the field, so running out of memory keeps the old text. A null
    // text clears the field.
    HRESULT Set(BSTR& field, LPOLESTR text) {
        BSTR copy = nullptr;
        if (text && !(copy = SysAllocString(text))) return E_OUTOFMEMORY;
        std::lock_guard lock(m_mutex);
        SysFreeString(field);
        field = copy;
        return S_OK;
    }

    // Starts at one, the creator's own reference.
    std::atomic<ULONG> m_refs{1};
    std::mutex m_mutex;  // guards the fields below; a leaf lock
    GUID m_guid{};
    BSTR m_source = nullptr;
    BSTR m_description = nullptr;
    BSTR m_helpFile = nullptr;
    DWORD m_helpContext = 0;
};

// The slot releases what it still holds when its thread ends.
struct ErrorSlot {
    IErrorInfo* info = nullptr;
    ~ErrorSlot() {
        if (info) info->Release();
    }
};

thread_local ErrorSlot t_slot;

}  // namespace

HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo) {
    if (dwReserved != 0) return E_INVALIDARG;
    // Taken before the previous object is released, so setting the object that is already in the
    // slot does not destroy it.
    if (perrinfo) perrinfo->AddRef();
    IErrorInfo* previous = t_slot.info;
    t_slot.info = perrinfo;
    // Released last: its destructor may itself set error information on this thread.
    if (previous) previous->Release();
    return S_OK;
}

HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo) {
    if (dwReserved != 0 || !pperrinfo) return E_INVALIDARG;
    *pperrinfo = t_slot.info;
    // The slot's reference passes to the caller without an AddRef; a second call finds nothing and
    // returns S_FALSE.
    t_slot.info = nullptr;
    return *pperrinfo ? S_OK : S_FALSE;
}

// The caller receives the initial reference and must release it, even after SetErrorInfo, which
// takes its own.
HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
    if (!pperrinfo) return E_INVALIDARG;
    *pperrinfo = new (std::nothrow) ErrorInfo;
    return *pperrinfo ? S_OK : E_OUTOFMEMORY;
}
