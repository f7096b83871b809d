// The property enumerator: IEnumVARIANT over a fixed list.
#include "KPropertyEnum.h"

#include "ComBoundary.h"
#include "KItemsLib.h"

// Walks a fixed, shared list of VARIANTs with a cursor of its own. The list never changes once
// set, so only the cursor needs the lock, and a clone costs just a new object. The cursor must not
// exceed the list's size, which Skip relies on.
HRESULT CKPropertyEnum::Create(std::shared_ptr<const Elements> elements, size_t next,
                               IEnumVARIANT** ppEnum) {
    *ppEnum = nullptr;
    CComObject<CKPropertyEnum>* enumerator = nullptr;
    HRESULT hr = CComObject<CKPropertyEnum>::CreateInstance(&enumerator);
    if (FAILED(hr)) return hr;
    enumerator->m_elements = std::move(elements);
    enumerator->m_next = next;
    return enumerator->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(ppEnum));
}

STDMETHODIMP CKPropertyEnum::Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) {
    if (pCeltFetched) *pCeltFetched = 0;
    // The count may be left out only when at most one element is asked for, as the return code
    // then tells enough.
    if (!rgVar || (celt > 1 && !pCeltFetched)) return E_POINTER;
    ULONG fetched = 0;
    HRESULT hr = S_OK;
    {
        std::lock_guard guard(m_lock);
        while (fetched < celt && m_next < m_elements->size()) {
            VariantInit(&rgVar[fetched]);
            hr = VariantCopy(&rgVar[fetched], &(*m_elements)[m_next]);
            if (FAILED(hr)) break;
            ++fetched;
            ++m_next;
        }
    }
    if (FAILED(hr)) {
        // Nothing is handed out from a failed call.
        for (ULONG i = 0; i < fetched; ++i) VariantClear(&rgVar[i]);
        return hr;
    }
    if (pCeltFetched) *pCeltFetched = fetched;
    // With 3 elements and the cursor at 2, Next(5) fetches 1 and returns S_FALSE.
    return fetched == celt ? S_OK : S_FALSE;
}

STDMETHODIMP CKPropertyEnum::Skip(ULONG celt) {
    std::lock_guard guard(m_lock);
    size_t left = m_elements->size() - m_next;
    // Comparing with what is left avoids overflowing the cursor: with 5 elements and the cursor at
    // 3, Skip(2) succeeds and Skip(3) stops at 5 with S_FALSE.
    if (celt > left) {
        m_next = m_elements->size();
        return S_FALSE;
    }
    m_next += celt;
    return S_OK;
}

STDMETHODIMP CKPropertyEnum::Reset() {
    std::lock_guard guard(m_lock);
    m_next = 0;
    return S_OK;
}

STDMETHODIMP CKPropertyEnum::Clone(IEnumVARIANT** ppEnum) {
    if (!ppEnum) return E_POINTER;
    size_t next;
    {
        std::lock_guard guard(m_lock);
        next = m_next;
    }
    KITEMS_BEGIN
    return Create(m_elements, next, ppEnum);
    KITEMS_END(CLSID_KItem, IID_IEnumVARIANT)
}
