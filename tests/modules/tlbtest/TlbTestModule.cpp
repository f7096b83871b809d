// The tlbtest module's object: a counter whose IDispatch comes from IDispatchImpl over
// the module's own table.
#include <atomic>

#include "TlbTest.h"
#include "atl/DispatchImpl.h"

namespace {

class Counter final : public IDispatchImpl<ITlbCounter, &IID_ITlbCounter, &LIBID_TlbTestLib, 1, 0> {
public:
    // Each accepted IID yields the same ITlbCounter pointer plus one reference for the caller.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_ITlbCounter) {
            *ppv = static_cast<ITlbCounter*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    STDMETHODIMP_(ULONG) Release() override {
        // The new count is kept in a local because m_refs is gone once the object deletes itself.
        ULONG n = --m_refs;
        if (n == 0) delete this;
        return n;
    }
    STDMETHODIMP Add(LONG nAmount, VARIANT nTimes, LONG* pnTotal) override {
        // Add(5, VT_I4 3) adds 15; with a variant of another type it adds 5.
        LONG times = nTimes.vt == VT_I4 ? nTimes.lVal : 1;  // left out: once
        m_total += nAmount * times;
        *pnTotal = m_total;
        return S_OK;
    }
    // The caller owns the returned string and must free it with SysFreeString.
    STDMETHODIMP get_Name(BSTR* pstrName) override {
        *pstrName = SysAllocString(L"counter");
        return S_OK;
    }

private:
    std::atomic<ULONG> m_refs{1};
    std::atomic<LONG> m_total{0};
};

}  // namespace

// The object is born with one reference, which passes to the caller, so no AddRef happens here.
extern "C" __attribute__((visibility("default"))) HRESULT TlbTestCreate(ITlbCounter** ppCounter) {
    if (!ppCounter) return E_POINTER;
    *ppCounter = new Counter;
    return S_OK;
}
