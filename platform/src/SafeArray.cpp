// SAFEARRAY: a descriptor with its bounds, preceded by a hidden header that records the
// element VARTYPE (4 bytes in front of the descriptor, where the automation library keeps
// it), and a separate data block so that SafeArrayRedim can grow the data in place. The
// bounds are stored in reverse order of creation (rgsabound[0] describes the last
// dimension) and elements are laid out with the first index varying fastest, so the last
// dimension is the one that can change size without moving elements. The array owns what
// its elements hold: strings, interface references and the contents of VARIANTs.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "AutomationTypes.h"
#include "platform/Automation.h"
#include "platform/ComBase.h"
#include "platform/Error.h"

namespace {

// In front of the descriptor; 16 bytes keep the descriptor's pointer member aligned.
struct alignas(alignof(SAFEARRAY)) Header {
    DWORD reserved[3];
    DWORD vt;
};
static_assert(sizeof(Header) % alignof(SAFEARRAY) == 0);

constexpr USHORT kOwnershipFeatures = FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT;

Header* HeaderOf(SAFEARRAY* psa) {
    return reinterpret_cast<Header*>(psa) - 1;
}

SAFEARRAYBOUND* Bounds(SAFEARRAY* psa) {
    return psa->rgsabound;
}

// The bound of dimension `dim` (0 = first at creation).
SAFEARRAYBOUND& BoundOf(SAFEARRAY* psa, UINT dim) {
    return Bounds(psa)[psa->cDims - 1 - dim];
}

SAFEARRAY* AllocateDescriptor(UINT cDims) {
    std::size_t size = sizeof(Header) + sizeof(SAFEARRAY) + (cDims - 1) * sizeof(SAFEARRAYBOUND);
    void* block = std::calloc(1, size);
    if (!block) return nullptr;
    return reinterpret_cast<SAFEARRAY*>(static_cast<Header*>(block) + 1);
}

void FreeDescriptor(SAFEARRAY* psa) {
    std::free(HeaderOf(psa));
}

// Element count of all dimensions, false when it does not fit memory.
bool CountElements(const SAFEARRAYBOUND* bounds, UINT cDims, ULONG cbElements, std::size_t* count) {
    std::size_t total = 1;
    for (UINT i = 0; i < cDims; ++i) {
        if (__builtin_mul_overflow(total, std::size_t(bounds[i].cElements), &total)) return false;
    }
    std::size_t bytes;
    if (__builtin_mul_overflow(total, std::size_t(cbElements), &bytes)) return false;
    if (bytes > PTRDIFF_MAX) return false;
    *count = total;
    return true;
}

std::size_t ElementCount(SAFEARRAY* psa) {
    std::size_t total = 1;
    for (UINT i = 0; i < psa->cDims; ++i) total *= Bounds(psa)[i].cElements;
    return total;
}

void* ElementAt(SAFEARRAY* psa, std::size_t index) {
    return static_cast<char*>(psa->pvData) + index * psa->cbElements;
}

// Gives up what one element holds and leaves it zeroed.
void ReleaseElement(SAFEARRAY* psa, void* element) {
    if (psa->fFeatures & FADF_BSTR) {
        SysFreeString(*static_cast<BSTR*>(element));
    } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
        if (IUnknown* unknown = *static_cast<IUnknown**>(element)) unknown->Release();
    } else if (psa->fFeatures & FADF_VARIANT) {
        VariantClear(static_cast<VARIANT*>(element));
    }
    std::memset(element, 0, psa->cbElements);
}

void ReleaseElements(SAFEARRAY* psa, std::size_t from, std::size_t to) {
    if (!(psa->fFeatures & kOwnershipFeatures)) return;
    for (std::size_t i = from; i < to; ++i) ReleaseElement(psa, ElementAt(psa, i));
}

// Copies one element into zeroed or uninitialised storage: strings duplicated, interfaces
// AddRef'd, VARIANTs deep-copied.
HRESULT CopyElement(SAFEARRAY* psa, void* to, const void* from) {
    if (psa->fFeatures & FADF_BSTR) {
        BSTR source = *static_cast<const BSTR*>(from);
        BSTR copy = nullptr;
        if (source) {
            copy =
                SysAllocStringByteLen(reinterpret_cast<LPCSTR>(source), SysStringByteLen(source));
            if (!copy) return E_OUTOFMEMORY;
        }
        *static_cast<BSTR*>(to) = copy;
    } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
        IUnknown* unknown = *static_cast<IUnknown* const*>(from);
        if (unknown) unknown->AddRef();
        *static_cast<IUnknown**>(to) = unknown;
    } else if (psa->fFeatures & FADF_VARIANT) {
        VARIANT* target = static_cast<VARIANT*>(to);
        VariantInit(target);
        return VariantCopy(target, static_cast<const VARIANT*>(from));
    } else {
        std::memcpy(to, from, psa->cbElements);
    }
    return S_OK;
}

// The linear index of `rgIndices` (one per dimension, in the order of creation), or
// DISP_E_BADINDEX when one lies outside its bounds.
HRESULT LinearIndex(SAFEARRAY* psa, const LONG* rgIndices, std::size_t* index) {
    std::size_t linear = 0;
    std::size_t stride = 1;
    for (UINT dim = 0; dim < psa->cDims; ++dim) {
        const SAFEARRAYBOUND& bound = BoundOf(psa, dim);
        long long offset = static_cast<long long>(rgIndices[dim]) - bound.lLbound;
        if (offset < 0 || offset >= static_cast<long long>(bound.cElements)) return DISP_E_BADINDEX;
        linear += static_cast<std::size_t>(offset) * stride;
        stride *= bound.cElements;
    }
    *index = linear;
    return S_OK;
}

std::atomic_ref<ULONG> LockCount(SAFEARRAY* psa) {
    return std::atomic_ref<ULONG>(psa->cLocks);
}

USHORT FeaturesOf(VARTYPE vt) {
    switch (vt) {
        case VT_BSTR:
            return FADF_HAVEVARTYPE | FADF_BSTR;
        case VT_UNKNOWN:
            return FADF_HAVEVARTYPE | FADF_UNKNOWN;
        case VT_DISPATCH:
            return FADF_HAVEVARTYPE | FADF_DISPATCH;
        case VT_VARIANT:
            return FADF_HAVEVARTYPE | FADF_VARIANT;
        default:
            return FADF_HAVEVARTYPE;
    }
}

// Locks the array for the length of one element access.
class ScopedLock {
public:
    explicit ScopedLock(SAFEARRAY* psa) : m_psa(psa), m_result(SafeArrayLock(psa)) {}
    ~ScopedLock() {
        if (SUCCEEDED(m_result)) SafeArrayUnlock(m_psa);
    }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    HRESULT Result() const { return m_result; }

private:
    SAFEARRAY* m_psa;
    HRESULT m_result;
};

}  // namespace

namespace platform::automation {

ULONG ElementSize(VARTYPE vt) {
    switch (vt) {
        case VT_I1:
        case VT_UI1:
            return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return 2;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_ERROR:
            return 4;
        case VT_I8:
        case VT_UI8:
        case VT_R8:
        case VT_DATE:
        case VT_CY:
            return 8;
        case VT_BSTR:
        case VT_UNKNOWN:
        case VT_DISPATCH:
            return sizeof(void*);
        case VT_VARIANT:
            return sizeof(VARIANT);
        case VT_DECIMAL:
            return sizeof(DECIMAL);
        default:
            return 0;
    }
}

}  // namespace platform::automation

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
    ULONG size = platform::automation::ElementSize(vt);
    std::size_t count = 0;
    if (size == 0 || cDims == 0 || cDims > 0xFFFF || !rgsabound) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!CountElements(rgsabound, cDims, size, &count)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    SAFEARRAY* psa = AllocateDescriptor(cDims);
    if (!psa) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    psa->cDims = static_cast<USHORT>(cDims);
    psa->fFeatures = FeaturesOf(vt);
    psa->cbElements = size;
    HeaderOf(psa)->vt = vt;
    for (UINT dim = 0; dim < cDims; ++dim) BoundOf(psa, dim) = rgsabound[dim];
    if (count > 0) {
        psa->pvData = std::calloc(count, size);
        if (!psa->pvData) {
            FreeDescriptor(psa);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }
    return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
    SAFEARRAYBOUND bound{cElements, lLbound};
    return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
    if (!psa) return S_OK;
    if (LockCount(psa).load() > 0) return DISP_E_ARRAYISLOCKED;
    if (psa->pvData) {
        ReleaseElements(psa, 0, ElementCount(psa));
        std::free(psa->pvData);
    }
    FreeDescriptor(psa);
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
    if (!ppsaOut) return E_INVALIDARG;
    *ppsaOut = nullptr;
    if (!psa) return S_OK;
    SAFEARRAY* copy = AllocateDescriptor(psa->cDims);
    if (!copy) return E_OUTOFMEMORY;
    HeaderOf(copy)->vt = HeaderOf(psa)->vt;
    copy->cDims = psa->cDims;
    copy->fFeatures = psa->fFeatures & (FADF_HAVEVARTYPE | kOwnershipFeatures);
    copy->cbElements = psa->cbElements;
    std::memcpy(Bounds(copy), Bounds(psa), psa->cDims * sizeof(SAFEARRAYBOUND));
    std::size_t count = psa->pvData ? ElementCount(psa) : 0;
    if (count > 0) {
        copy->pvData = std::calloc(count, copy->cbElements);
        if (!copy->pvData) {
            FreeDescriptor(copy);
            return E_OUTOFMEMORY;
        }
        for (std::size_t i = 0; i < count; ++i) {
            HRESULT hr = CopyElement(copy, ElementAt(copy, i), ElementAt(psa, i));
            if (FAILED(hr)) {
                SafeArrayDestroy(copy);
                return hr;
            }
        }
    }
    *ppsaOut = copy;
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) {
    return psa ? psa->cDims : 0;
}

UINT SafeArrayGetElemsize(SAFEARRAY* psa) {
    return psa ? psa->cbElements : 0;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
    if (!psa || !pvt) return E_INVALIDARG;
    if (psa->fFeatures & FADF_HAVEVARTYPE) {
        *pvt = static_cast<VARTYPE>(HeaderOf(psa)->vt);
    } else if (psa->fFeatures & FADF_BSTR) {
        *pvt = VT_BSTR;
    } else if (psa->fFeatures & FADF_UNKNOWN) {
        *pvt = VT_UNKNOWN;
    } else if (psa->fFeatures & FADF_DISPATCH) {
        *pvt = VT_DISPATCH;
    } else if (psa->fFeatures & FADF_VARIANT) {
        *pvt = VT_VARIANT;
    } else {
        return E_INVALIDARG;
    }
    return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
    if (!psa || !plLbound) return E_INVALIDARG;
    if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
    *plLbound = BoundOf(psa, nDim - 1).lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
    if (!psa || !plUbound) return E_INVALIDARG;
    if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
    const SAFEARRAYBOUND& bound = BoundOf(psa, nDim - 1);
    // An empty dimension has its upper bound one below its lower bound (-1 for base 0).
    *plUbound = static_cast<LONG>(static_cast<long long>(bound.lLbound) + bound.cElements - 1);
    return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (!psa || !rgIndices || !pv) return E_INVALIDARG;
    ScopedLock lock(psa);
    if (FAILED(lock.Result())) return lock.Result();
    std::size_t index = 0;
    HRESULT hr = LinearIndex(psa, rgIndices, &index);
    if (FAILED(hr)) return hr;
    return CopyElement(psa, pv, ElementAt(psa, index));
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (!psa || !rgIndices) return E_INVALIDARG;
    // Strings and interfaces are passed as the value itself, which may be null; every
    // other type through a pointer to it.
    if (!pv && !(psa->fFeatures & (FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH))) return E_INVALIDARG;
    ScopedLock lock(psa);
    if (FAILED(lock.Result())) return lock.Result();
    std::size_t index = 0;
    HRESULT hr = LinearIndex(psa, rgIndices, &index);
    if (FAILED(hr)) return hr;
    void* element = ElementAt(psa, index);
    if (psa->fFeatures & (FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH)) {
        // Copy first: the new value may be what the element already holds.
        void* fresh = nullptr;
        hr = CopyElement(psa, &fresh, &pv);
        if (FAILED(hr)) return hr;
        ReleaseElement(psa, element);
        std::memcpy(element, &fresh, sizeof fresh);
        return S_OK;
    }
    if (psa->fFeatures & FADF_VARIANT) {
        VARIANT fresh;
        hr = CopyElement(psa, &fresh, pv);
        if (FAILED(hr)) return hr;
        ReleaseElement(psa, element);
        std::memcpy(element, &fresh, sizeof fresh);
        return S_OK;
    }
    std::memcpy(element, pv, psa->cbElements);
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (!psa || !ppvData) return E_INVALIDARG;
    HRESULT hr = SafeArrayLock(psa);
    if (FAILED(hr)) return hr;
    *ppvData = psa->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) {
    return SafeArrayUnlock(psa);
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    ULONG count = LockCount(psa).load();
    do {
        // The lock count is 16 bits wide on the reference platform; keep to that limit.
        if (count >= 0xFFFF) return E_UNEXPECTED;
    } while (!LockCount(psa).compare_exchange_weak(count, count + 1));
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
    if (!psa) return E_INVALIDARG;
    ULONG count = LockCount(psa).load();
    do {
        if (count == 0) return E_UNEXPECTED;
    } while (!LockCount(psa).compare_exchange_weak(count, count - 1));
    return S_OK;
}

HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew) {
    if (!psa || !psaboundNew) return E_INVALIDARG;
    if (LockCount(psa).load() > 0) return DISP_E_ARRAYISLOCKED;
    // The last dimension is stored first; every other dimension keeps its size.
    SAFEARRAYBOUND* last = &Bounds(psa)[0];
    std::size_t oldCount = psa->pvData ? ElementCount(psa) : 0;
    SAFEARRAYBOUND saved = *last;
    *last = *psaboundNew;
    std::size_t newCount = 0;
    if (!CountElements(Bounds(psa), psa->cDims, psa->cbElements, &newCount)) {
        *last = saved;
        return E_OUTOFMEMORY;
    }
    if (newCount < oldCount) ReleaseElements(psa, newCount, oldCount);
    if (newCount == 0) {
        std::free(psa->pvData);
        psa->pvData = nullptr;
        return S_OK;
    }
    if (newCount != oldCount) {
        void* data = std::realloc(psa->pvData, newCount * psa->cbElements);
        if (!data) {
            if (newCount < oldCount) return S_OK;  // the larger block still holds it all
            *last = saved;
            return E_OUTOFMEMORY;
        }
        psa->pvData = data;
        if (newCount > oldCount)
            std::memset(ElementAt(psa, oldCount), 0, (newCount - oldCount) * psa->cbElements);
    }
    return S_OK;
}
