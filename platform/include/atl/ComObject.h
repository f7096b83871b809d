// ATL's object roots, COM interface map, object wrappers and creators.
//
// A class derives from CComObjectRootEx<ThreadModel> and lists its interfaces between
// BEGIN_COM_MAP and END_COM_MAP; the wrappers supply IUnknown:
// - CComObject<T>: a plain object; holds a lock on its module while it lives.
// - CComObjectNoLock<T>: the same without the module lock.
// - CComObjectCached<T>: for class factories kept by the module: counts in the module
//   lock only while someone beyond the module's own reference holds it.
// - CComAggObject<T> / CComContainedObject<T>: an object aggregated by a controlling
//   outer unknown; CComPolyObject<T> is either, as its creator decides.
// QueryInterface for IID_IUnknown always gives the first map entry, so identity holds.
// Creators run FinalConstruct after construction; when it fails, the object is destroyed
// and its HRESULT returned. Reference counts are atomic in the multithreaded model, and
// every object may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "atl/Config.h"
#include "atl/CriticalSection.h"
#include "atl/ModuleBase.h"
#include "platform/ComBase.h"

CORVANE_ATL_BEGIN_MODULE_LOCAL

namespace platform::atl {

// One entry of a COM interface map. A simple entry casts the object to the interface
// (cast); any other runs func with dw. A null piid matches every IID (chained maps).
struct InterfaceMapEntry {
    const IID* piid;
    void* (*cast)(void* pThis);
    HRESULT (*func)(void* pThis, REFIID riid, void** ppv, DWORD_PTR dw);
    DWORD_PTR dw;
};

template <class T, class I, class Via = I>
void* CastToInterface(void* pThis) {
    return static_cast<I*>(static_cast<Via*>(static_cast<T*>(pThis)));
}

// QueryInterface on an aggregated inner object held in a member.
inline HRESULT DelegateQueryInterface(IUnknown* pInner, REFIID riid, void** ppv) {
    if (pInner == nullptr) return E_NOINTERFACE;
    return pInner->QueryInterface(riid, ppv);
}

}  // namespace platform::atl

typedef HRESULT(WINAPI _ATL_CREATORFUNC)(void* pv, REFIID riid, LPVOID* ppv);

class CComObjectRootBase {
public:
    CComObjectRootBase() = default;
    CComObjectRootBase(const CComObjectRootBase&) = delete;
    CComObjectRootBase& operator=(const CComObjectRootBase&) = delete;

    HRESULT FinalConstruct() { return S_OK; }
    void FinalRelease() {}
    HRESULT _AtlFinalConstruct() { return S_OK; }
    void _AtlFinalRelease() {}
    // Without DECLARE_PROTECT_FINAL_CONSTRUCT, FinalConstruct runs with a count of 0.
    void InternalFinalConstructAddRef() {}
    void InternalFinalConstructRelease() {}
    static constexpr bool _AtlProtectFinalConstruct = false;
    void SetVoid(void*) {}
    static void WINAPI ObjectMain(bool /*bStarting*/) {}

    ULONG OuterAddRef() { return m_pOuterUnknown->AddRef(); }
    ULONG OuterRelease() { return m_pOuterUnknown->Release(); }
    HRESULT OuterQueryInterface(REFIID iid, void** ppvObject) {
        return m_pOuterUnknown->QueryInterface(iid, ppvObject);
    }

    // The map walk behind every _InternalQueryInterface.
    static HRESULT WINAPI InternalQueryInterface(void* pThis,
                                                 const platform::atl::InterfaceMapEntry* pEntries,
                                                 REFIID iid, void** ppvObject) {
        if (ppvObject == nullptr) return E_POINTER;
        *ppvObject = nullptr;
        if (iid == IID_IUnknown) {
            IUnknown* pUnk = static_cast<IUnknown*>(pEntries->cast(pThis));
            pUnk->AddRef();
            *ppvObject = pUnk;
            return S_OK;
        }
        for (; pEntries->cast != nullptr || pEntries->func != nullptr; ++pEntries) {
            bool blind = pEntries->piid == nullptr;
            if (!blind && *pEntries->piid != iid) continue;
            if (pEntries->cast != nullptr) {
                IUnknown* pUnk = static_cast<IUnknown*>(pEntries->cast(pThis));
                pUnk->AddRef();
                *ppvObject = pUnk;
                return S_OK;
            }
            HRESULT hr = pEntries->func(pThis, iid, ppvObject, pEntries->dw);
            if (hr == S_OK) return S_OK;
            if (!blind && FAILED(hr)) return hr;
        }
        return E_NOINTERFACE;
    }

    LONG m_dwRef = 0;
    IUnknown* m_pOuterUnknown = nullptr;

protected:
    void SetRefForDestruction() {
        // A Release from FinalRelease must not delete the object a second time.
        std::atomic_ref<LONG>(m_dwRef).store(-(INT32_MAX / 2));
    }
};

template <class ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
public:
    typedef ThreadModel _ThreadModel;
    typedef typename ThreadModel::AutoCriticalSection _CritSec;
    typedef typename ThreadModel::AutoDeleteCriticalSection _AutoDelCritSec;

    ULONG InternalAddRef() { return ThreadModel::Increment(&m_dwRef); }
    ULONG InternalRelease() { return ThreadModel::Decrement(&m_dwRef); }
    HRESULT _AtlInitialConstruct() { return m_critsec.Init(); }
    // The object's own critical section (re-entrant).
    void Lock() { m_critsec.Lock(); }
    void Unlock() { m_critsec.Unlock(); }

    _AutoDelCritSec m_critsec;
};

typedef CComObjectRootEx<CComObjectThreadModel> CComObjectRoot;

// Holds an object's critical section for a scope.
template <class ThreadModel>
class CComObjectLockT {
public:
    explicit CComObjectLockT(CComObjectRootEx<ThreadModel>* p) : m_p(p) {
        if (m_p) m_p->Lock();
    }
    ~CComObjectLockT() {
        if (m_p) m_p->Unlock();
    }
    CComObjectLockT(const CComObjectLockT&) = delete;
    CComObjectLockT& operator=(const CComObjectLockT&) = delete;

private:
    CComObjectRootEx<ThreadModel>* m_p;
};

// ---- COM map ----------------------------------------------------------------------------

#define BEGIN_COM_MAP(x)                                                          \
public:                                                                           \
    typedef x _ComMapClass;                                                       \
    IUnknown* _GetRawUnknown() {                                                  \
        return static_cast<IUnknown*>(_GetEntries()->cast(this));                 \
    }                                                                             \
    IUnknown* GetUnknown() {                                                      \
        return _GetRawUnknown();                                                  \
    }                                                                             \
    HRESULT _InternalQueryInterface(REFIID iid, void** ppvObject) {               \
        return this->InternalQueryInterface(this, _GetEntries(), iid, ppvObject); \
    }                                                                             \
    static const ::platform::atl::InterfaceMapEntry* WINAPI _GetEntries() {       \
        static const ::platform::atl::InterfaceMapEntry _entries[] = {
// The class's interface I (the first entry of a map must be one of these or ENTRY2).
#define COM_INTERFACE_ENTRY(x) \
    {&IidOf<x>(), &::platform::atl::CastToInterface<_ComMapClass, x>, nullptr, 0},

// Interface x reached through its base x2, where x is inherited more than once.
#define COM_INTERFACE_ENTRY2(x, x2) \
    {&IidOf<x>(), &::platform::atl::CastToInterface<_ComMapClass, x, x2>, nullptr, 0},

// The interface x answered for the IID iid.
#define COM_INTERFACE_ENTRY_IID(iid, x) \
    {&(iid), &::platform::atl::CastToInterface<_ComMapClass, x>, nullptr, 0},

#define COM_INTERFACE_ENTRY2_IID(iid, x, x2) \
    {&(iid), &::platform::atl::CastToInterface<_ComMapClass, x, x2>, nullptr, 0},

// The IID iid answered by the aggregated inner object whose IUnknown is in member punk.
#define COM_INTERFACE_ENTRY_AGGREGATE(iid, punk)                                                 \
    {&(iid), nullptr,                                                                            \
     [](void* pThis, REFIID riid, void** ppv, DWORD_PTR) -> HRESULT {                            \
         return ::platform::atl::DelegateQueryInterface(static_cast<_ComMapClass*>(pThis)->punk, \
                                                        riid, ppv);                              \
     },                                                                                          \
     0},

// Every IID not answered before is tried on the aggregated inner object.
#define COM_INTERFACE_ENTRY_AGGREGATE_BLIND(punk)                                                \
    {nullptr, nullptr,                                                                           \
     [](void* pThis, REFIID riid, void** ppv, DWORD_PTR) -> HRESULT {                            \
         return ::platform::atl::DelegateQueryInterface(static_cast<_ComMapClass*>(pThis)->punk, \
                                                        riid, ppv);                              \
     },                                                                                          \
     0},

// The interfaces of the base class's own COM map.
#define COM_INTERFACE_ENTRY_CHAIN(classname)                                                  \
    {nullptr, nullptr,                                                                        \
     [](void* pThis, REFIID riid, void** ppv, DWORD_PTR) -> HRESULT {                         \
         classname* pBase = static_cast<classname*>(static_cast<_ComMapClass*>(pThis));       \
         return ::CComObjectRootBase::InternalQueryInterface(pBase, classname::_GetEntries(), \
                                                             riid, ppv);                      \
     },                                                                                       \
     0},

// The IID iid is refused even if a later entry would answer it.
#define COM_INTERFACE_ENTRY_NOINTERFACE(x)                 \
    {&IidOf<x>(), nullptr,                                 \
     [](void*, REFIID, void** ppv, DWORD_PTR) -> HRESULT { \
         *ppv = nullptr;                                   \
         return E_NOINTERFACE;                             \
     },                                                    \
     0},

// func(pThis, riid, ppv, dw) decides; S_OK answers, a failure refuses the IID.
#define COM_INTERFACE_ENTRY_FUNC(iid, dw, func) {&(iid), nullptr, func, dw},

// The pure IUnknown declarations make AddRef, Release and QueryInterface unambiguous in
// the class itself; the wrappers (CComObject...) define them.
#define END_COM_MAP()                                                     \
    { nullptr, nullptr, nullptr, 0 }                                      \
    }                                                                     \
    ;                                                                     \
    return _entries;                                                      \
    }                                                                     \
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;                         \
    virtual ULONG STDMETHODCALLTYPE Release() = 0;                        \
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) = 0; \
    template <class Q>                                                    \
    HRESULT QueryInterface(Q** pp) {                                      \
        return QueryInterface(IidOf<Q>(), reinterpret_cast<void**>(pp));  \
    }

// FinalConstruct runs with a count of 1, so that a temporary reference taken and
// dropped inside it cannot destroy the object.
#define DECLARE_PROTECT_FINAL_CONSTRUCT()  \
    void InternalFinalConstructAddRef() {  \
        this->InternalAddRef();            \
    }                                      \
    void InternalFinalConstructRelease() { \
        this->InternalRelease();           \
    }                                      \
    static constexpr bool _AtlProtectFinalConstruct = true;

// The outer unknown when aggregated, else the object's own IUnknown.
#define DECLARE_GET_CONTROLLING_UNKNOWN()       \
public:                                         \
    virtual IUnknown* GetControllingUnknown() { \
        return this->GetUnknown();              \
    }

// ---- Object wrappers --------------------------------------------------------------------

template <class Base>
class CComObject : public Base {
public:
    typedef Base _BaseClass;
    explicit CComObject(void* = nullptr) { platform::atl::ModuleLock(); }
    virtual ~CComObject() {
        this->SetRefForDestruction();
        this->FinalRelease();
        platform::atl::ModuleUnlock();
    }

    STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
    STDMETHOD_(ULONG, Release)() override {
        ULONG l = this->InternalRelease();
        if (l == 0) delete this;
        return l;
    }
    STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
        return this->_InternalQueryInterface(iid, ppvObject);
    }
    template <class Q>
    HRESULT QueryInterface(Q** pp) {
        return QueryInterface(IidOf<Q>(), reinterpret_cast<void**>(pp));
    }

    // A new object with a count of 0 after FinalConstruct, or null with its failure.
    static HRESULT WINAPI CreateInstance(CComObject<Base>** pp);
};

template <class Base>
HRESULT WINAPI CComObject<Base>::CreateInstance(CComObject<Base>** pp) {
    if (pp == nullptr) return E_POINTER;
    *pp = nullptr;
    auto* p = new (std::nothrow) CComObject<Base>();
    if (p == nullptr) return E_OUTOFMEMORY;
    p->SetVoid(nullptr);
    p->InternalFinalConstructAddRef();
    HRESULT hr = p->_AtlInitialConstruct();
    if (SUCCEEDED(hr)) hr = p->FinalConstruct();
    if (SUCCEEDED(hr)) hr = p->_AtlFinalConstruct();
    p->InternalFinalConstructRelease();
    if (FAILED(hr)) {
        delete p;
        return hr;
    }
    *pp = p;
    return hr;
}

template <class Base>
class CComObjectNoLock : public Base {
public:
    typedef Base _BaseClass;
    explicit CComObjectNoLock(void* = nullptr) {}
    virtual ~CComObjectNoLock() {
        this->SetRefForDestruction();
        this->FinalRelease();
    }
    STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
    STDMETHOD_(ULONG, Release)() override {
        ULONG l = this->InternalRelease();
        if (l == 0) delete this;
        return l;
    }
    STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
        return this->_InternalQueryInterface(iid, ppvObject);
    }
};

// The module keeps one reference; only the references beyond it count in the module
// lock, so a class factory that a client holds keeps its module loaded while the
// module's own cached reference does not.
template <class Base>
class CComObjectCached : public Base {
public:
    typedef Base _BaseClass;
    explicit CComObjectCached(void* = nullptr) {}
    virtual ~CComObjectCached() {
        this->SetRefForDestruction();
        this->FinalRelease();
    }
    STDMETHOD_(ULONG, AddRef)() override {
        CComCritSecLock<CComCriticalSection> lock(m_csCached);
        ULONG l = this->InternalAddRef();
        if (l == 2) platform::atl::ModuleLock();
        return l;
    }
    STDMETHOD_(ULONG, Release)() override {
        ULONG l;
        {
            CComCritSecLock<CComCriticalSection> lock(m_csCached);
            l = this->InternalRelease();
            if (l == 1) platform::atl::ModuleUnlock();
        }
        if (l == 0) delete this;
        return l;
    }
    STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
        return this->_InternalQueryInterface(iid, ppvObject);
    }

private:
    CComCriticalSection m_csCached;  // makes the 1<->2 transitions and the module lock agree
};

// The inner object of an aggregate: its IUnknown methods go to the controlling unknown.
template <class Base>
class CComContainedObject : public Base {
public:
    typedef Base _BaseClass;
    explicit CComContainedObject(void* pv) { this->m_pOuterUnknown = static_cast<IUnknown*>(pv); }

    STDMETHOD_(ULONG, AddRef)() override { return this->OuterAddRef(); }
    STDMETHOD_(ULONG, Release)() override { return this->OuterRelease(); }
    STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
        return this->OuterQueryInterface(iid, ppvObject);
    }
    template <class Q>
    HRESULT QueryInterface(Q** pp) {
        return QueryInterface(IidOf<Q>(), reinterpret_cast<void**>(pp));
    }
    IUnknown* GetControllingUnknown() { return this->m_pOuterUnknown; }
};

// The non-delegating unknown of an object that may be aggregated: answers IID_IUnknown
// itself and every other IID from the contained object's map. The two wrappers below
// differ only in whom the contained object delegates to.
template <class contained>
class CComContainerObjectBase : public IUnknown,
                                public CComObjectRootEx<typename contained::_ThreadModel::ThreadModelNoCS> {
    using Root = CComObjectRootEx<typename contained::_ThreadModel::ThreadModelNoCS>;

public:
    typedef contained _BaseClass;
    virtual ~CComContainerObjectBase() {
        this->SetRefForDestruction();
        FinalRelease();
        platform::atl::ModuleUnlock();
    }

    HRESULT _AtlInitialConstruct() {
        HRESULT hr = m_contained._AtlInitialConstruct();
        if (SUCCEEDED(hr)) hr = Root::_AtlInitialConstruct();
        return hr;
    }
    HRESULT FinalConstruct() { return m_contained.FinalConstruct(); }
    HRESULT _AtlFinalConstruct() { return m_contained._AtlFinalConstruct(); }
    void FinalRelease() { m_contained.FinalRelease(); }
    void InternalFinalConstructAddRef() {
        if constexpr (contained::_AtlProtectFinalConstruct) this->InternalAddRef();
    }
    void InternalFinalConstructRelease() {
        if constexpr (contained::_AtlProtectFinalConstruct) this->InternalRelease();
    }

    STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
    STDMETHOD_(ULONG, Release)() override {
        ULONG l = this->InternalRelease();
        if (l == 0) delete this;
        return l;
    }
    STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
        if (ppvObject == nullptr) return E_POINTER;
        *ppvObject = nullptr;
        if (iid == IID_IUnknown) {
            *ppvObject = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return m_contained._InternalQueryInterface(iid, ppvObject);
    }
    template <class Q>
    HRESULT QueryInterface(Q** pp) {
        return QueryInterface(IidOf<Q>(), reinterpret_cast<void**>(pp));
    }

    CComContainedObject<contained> m_contained;

protected:
    // pvOuter: the unknown the contained object delegates to.
    explicit CComContainerObjectBase(void* pvOuter) : m_contained(pvOuter) { platform::atl::ModuleLock(); }
};

// An aggregated object: the outer object holds this non-delegating unknown.
template <class contained>
class CComAggObject : public CComContainerObjectBase<contained> {
public:
    explicit CComAggObject(void* pv) : CComContainerObjectBase<contained>(pv) {}

    static HRESULT WINAPI CreateInstance(IUnknown* pUnkOuter, CComAggObject<contained>** pp);
};

template <class contained>
HRESULT WINAPI CComAggObject<contained>::CreateInstance(IUnknown* pUnkOuter,
                                                        CComAggObject<contained>** pp) {
    if (pp == nullptr) return E_POINTER;
    *pp = nullptr;
    auto* p = new (std::nothrow) CComAggObject<contained>(pUnkOuter);
    if (p == nullptr) return E_OUTOFMEMORY;
    p->SetVoid(nullptr);
    p->InternalFinalConstructAddRef();
    HRESULT hr = p->_AtlInitialConstruct();
    if (SUCCEEDED(hr)) hr = p->FinalConstruct();
    if (SUCCEEDED(hr)) hr = p->_AtlFinalConstruct();
    p->InternalFinalConstructRelease();
    if (FAILED(hr)) {
        delete p;
        return hr;
    }
    *pp = p;
    return hr;
}

// Aggregated when created with an outer unknown, otherwise its own controlling unknown.
template <class contained>
class CComPolyObject : public CComContainerObjectBase<contained> {
public:
    explicit CComPolyObject(void* pv)
        : CComContainerObjectBase<contained>(pv ? pv : static_cast<IUnknown*>(this)) {}
};

// ---- Creators ---------------------------------------------------------------------------

// Makes a T1 (a wrapper: CComObject<T>, CComAggObject<T>...) with the outer unknown pv,
// runs FinalConstruct and hands out interface riid; any failure destroys the object.
template <class T1>
class CComCreator {
public:
    static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, LPVOID* ppv) {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        T1* p = new (std::nothrow) T1(pv);
        if (p == nullptr) return E_OUTOFMEMORY;
        p->SetVoid(pv);
        p->InternalFinalConstructAddRef();
        HRESULT hr = p->_AtlInitialConstruct();
        if (SUCCEEDED(hr)) hr = p->FinalConstruct();
        if (SUCCEEDED(hr)) hr = p->_AtlFinalConstruct();
        p->InternalFinalConstructRelease();
        if (SUCCEEDED(hr)) hr = p->QueryInterface(riid, ppv);
        if (FAILED(hr)) delete p;
        return hr;
    }
};

// T1 without an outer unknown, T2 with one.
template <class T1, class T2>
class CComCreator2 {
public:
    static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, LPVOID* ppv) {
        return pv == nullptr ? T1::CreateInstance(nullptr, riid, ppv)
                             : T2::CreateInstance(pv, riid, ppv);
    }
};

template <HRESULT hr>
class CComFailCreator {
public:
    static HRESULT WINAPI CreateInstance(void*, REFIID, LPVOID* ppv) {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        return hr;
    }
};

#define DECLARE_AGGREGATABLE(x)                                                               \
public:                                                                                       \
    typedef ::CComCreator2<::CComCreator<::CComObject<x>>, ::CComCreator<::CComAggObject<x>>> \
        _CreatorClass;

#define DECLARE_NOT_AGGREGATABLE(x)                                  \
public:                                                              \
    typedef ::CComCreator2<::CComCreator<::CComObject<x>>,           \
                           ::CComFailCreator<CLASS_E_NOAGGREGATION>> \
        _CreatorClass;

#define DECLARE_ONLY_AGGREGATABLE(x)                                                     \
public:                                                                                  \
    typedef ::CComCreator2<::CComFailCreator<E_FAIL>, ::CComCreator<::CComAggObject<x>>> \
        _CreatorClass;

#define DECLARE_POLY_AGGREGATABLE(x) \
public:                              \
    typedef ::CComCreator<::CComPolyObject<x>> _CreatorClass;

CORVANE_ATL_END_MODULE_LOCAL
