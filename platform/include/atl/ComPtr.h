// ATL's interface smart pointers. CComPtr<T> holds one counted reference to a T (or
// none); CComQIPtr<T> also asks any interface it is given for T with QueryInterface,
// holding nothing when the object lacks T. Neither is safe to change from two threads
// at once (as any value); the objects they point to may be used from any thread.
#pragma once

#include <cassert>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "atl/Config.h"
#include "platform/Com.h"
#include "platform/ComBase.h"

CORVANE_ATL_BEGIN_MODULE_LOCAL

template <class T>
class CComPtrBase {
protected:
    CComPtrBase() = default;
    explicit CComPtrBase(T* lp) : p(lp) {
        if (p) p->AddRef();
    }

public:
    typedef T _PtrClass;
    ~CComPtrBase() {
        if (p) p->Release();
    }

    operator T*() const { return p; }
    T& operator*() const {
        assert(p != nullptr);
        return *p;
    }
    // The address for an out parameter; the pointer must be empty (it is not released).
    T** operator&() {
        assert(p == nullptr);
        return &p;
    }
    T* operator->() const {
        assert(p != nullptr);
        return p;
    }
    bool operator!() const { return p == nullptr; }
    bool operator<(T* pT) const { return p < pT; }
    bool operator==(T* pT) const { return p == pT; }
    bool operator!=(T* pT) const { return p != pT; }
    bool operator==(std::nullptr_t) const { return p == nullptr; }
    bool operator!=(std::nullptr_t) const { return p != nullptr; }

    void Release() {
        T* pTemp = p;
        if (pTemp) {
            p = nullptr;
            pTemp->Release();
        }
    }
    // Whether both name the same COM object (compared by their IUnknown identities).
    bool IsEqualObject(IUnknown* pOther) const {
        if (p == nullptr && pOther == nullptr) return true;
        if (p == nullptr || pOther == nullptr) return false;
        IUnknown* a = nullptr;
        IUnknown* b = nullptr;
        p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
        pOther->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
        bool same = a == b;
        if (a) a->Release();
        if (b) b->Release();
        return same;
    }
    // Takes over a reference without counting it; releases the one held before.
    void Attach(T* p2) {
        if (p) {
            T* old = p;
            p = p2;
            old->Release();
        } else {
            p = p2;
        }
    }
    T* Detach() {
        T* pt = p;
        p = nullptr;
        return pt;
    }
    HRESULT CopyTo(T** ppT) const {
        if (ppT == nullptr) return E_POINTER;
        *ppT = p;
        if (p) p->AddRef();
        return S_OK;
    }
    HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter = nullptr,
                             DWORD dwClsContext = CLSCTX_ALL) {
        assert(p == nullptr);
        return ::CoCreateInstance(rclsid, pUnkOuter, dwClsContext, IidOf<T>(),
                                  reinterpret_cast<void**>(&p));
    }
    HRESULT CoCreateInstance(LPCOLESTR szProgID, IUnknown* pUnkOuter = nullptr,
                             DWORD dwClsContext = CLSCTX_ALL) {
        CLSID clsid;
        HRESULT hr = ::CLSIDFromProgID(szProgID, &clsid);
        if (SUCCEEDED(hr)) hr = CoCreateInstance(clsid, pUnkOuter, dwClsContext);
        return hr;
    }
    template <class Q>
    HRESULT QueryInterface(Q** pp) const {
        if (pp == nullptr) return E_POINTER;
        *pp = nullptr;
        if (p == nullptr) return E_POINTER;
        return p->QueryInterface(IidOf<Q>(), reinterpret_cast<void**>(pp));
    }

    // Replaces the held reference with one of its own to lp (either may be null).
    void AssignRef(T* lp) {
        if (lp) lp->AddRef();
        T* old = p;
        p = lp;
        if (old) old->Release();
    }
    // Replaces the held reference with lp's interface riid (null when lp lacks it).
    void AssignQI(IUnknown* lp, REFIID riid) {
        T* fresh = nullptr;
        if (lp) lp->QueryInterface(riid, reinterpret_cast<void**>(&fresh));
        T* old = p;
        p = fresh;
        if (old) old->Release();
    }

    T* p = nullptr;
};

template <class T>
class CComPtr : public CComPtrBase<T> {
public:
    CComPtr() = default;
    CComPtr(std::nullptr_t) {}
    CComPtr(T* lp) : CComPtrBase<T>(lp) {}
    CComPtr(const CComPtr& lp) : CComPtrBase<T>(lp.p) {}
    CComPtr(CComPtr&& lp) noexcept { this->p = lp.Detach(); }
    // From a pointer to another interface type that converts to T* (a derived interface).
    template <class Q>
    requires(std::is_convertible_v<Q*, T*> && !std::is_same_v<Q, T>) CComPtr(const CComPtr<Q>& lp)
        : CComPtrBase<T>(static_cast<T*>(lp.p)) {}

    T* operator=(T* lp) {
        if (this->p != lp) this->AssignRef(lp);
        return this->p;
    }
    T* operator=(std::nullptr_t) {
        this->Release();
        return nullptr;
    }
    T* operator=(const CComPtr& lp) {
        if (this->p != lp.p) this->AssignRef(lp.p);
        return this->p;
    }
    T* operator=(CComPtr&& lp) noexcept {
        if (this != std::addressof(lp)) this->Attach(lp.Detach());
        return this->p;
    }
    // From another interface: asks the object for T.
    template <class Q>
    requires(!std::is_same_v<Q, T>) T* operator=(const CComPtr<Q>& lp) {
        if (!this->IsEqualObject(lp.p)) {
            if constexpr (std::is_convertible_v<Q*, T*>)
                this->AssignRef(static_cast<T*>(lp.p));
            else
                this->AssignQI(lp.p, IidOf<T>());
        }
        return this->p;
    }
};

template <class T, const IID* piid = &IidOf<T>()>
class CComQIPtr : public CComPtr<T> {
public:
    CComQIPtr() = default;
    CComQIPtr(std::nullptr_t) {}
    CComQIPtr(T* lp) {
        if constexpr (std::is_same_v<T, IUnknown>) {
            // An IUnknown pointer is normalised to the object's identity.
            if (lp) lp->QueryInterface(*piid, reinterpret_cast<void**>(&this->p));
        } else {
            this->p = lp;
            if (lp) lp->AddRef();
        }
    }
    CComQIPtr(const CComQIPtr& lp) : CComPtr<T>(lp.p) {}
    CComQIPtr(IUnknown* lp) requires(!std::is_same_v<T, IUnknown>) {
        if (lp) lp->QueryInterface(*piid, reinterpret_cast<void**>(&this->p));
    }
    template <class Q>
    requires(!std::is_same_v<Q, T>) CComQIPtr(const CComPtr<Q>& lp) {
        if (lp.p) lp.p->QueryInterface(*piid, reinterpret_cast<void**>(&this->p));
    }

    T* operator=(T* lp) {
        if constexpr (std::is_same_v<T, IUnknown>) {
            this->AssignQI(lp, *piid);
        } else if (this->p != lp) {
            this->AssignRef(lp);
        }
        return this->p;
    }
    T* operator=(const CComQIPtr& lp) {
        if (this->p != lp.p) this->AssignRef(lp.p);
        return this->p;
    }
    T* operator=(IUnknown* lp) requires(!std::is_same_v<T, IUnknown>) {
        this->AssignQI(lp, *piid);
        return this->p;
    }
    T* operator=(std::nullptr_t) {
        this->Release();
        return nullptr;
    }
};

CORVANE_ATL_END_MODULE_LOCAL
