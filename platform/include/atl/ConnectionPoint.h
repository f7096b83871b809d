// ATL's connection points. A class derives from IConnectionPointContainerImpl<T> and,
// for each outgoing interface, from IConnectionPointImpl<T, &IID_sink>, and lists those
// between BEGIN_CONNECTION_POINT_MAP and END_CONNECTION_POINT_MAP.
//
// Advise asks the sink for the connection's interface (CONNECT_E_CANNOTCONNECT when it
// lacks it), keeps that interface and returns a cookie: the 1-based number of the slot
// it took in the sink array, so a freed slot's cookie is given out again. Unadvise of a
// cookie not in use gives CONNECT_E_NOCONNECTION. The sink array is guarded by the
// owning object's critical section (T::Lock), held only while the array is touched; to
// raise an event, copy the sinks under the lock (CopySinks) and call them outside it.
// Advise, Unadvise and EnumConnections are virtual, so a class may wrap them and call
// the connection point's own versions. Everything is safe to call from any thread.
#pragma once

#include <vector>

#include "atl/ComObject.h"
#include "atl/ComPtr.h"
#include "atl/Config.h"
#include "platform/ComBase.h"

CORVANE_ATL_BEGIN_MODULE_LOCAL

// The growable sink array: slot i holds the sink of cookie i + 1 or null. It does not
// count references itself; the connection point does.
class CComDynamicUnkArray {
public:
    CComDynamicUnkArray() = default;
    CComDynamicUnkArray(const CComDynamicUnkArray&) = delete;
    CComDynamicUnkArray& operator=(const CComDynamicUnkArray&) = delete;

    // The cookie of the slot taken (0 when the array cannot grow).
    DWORD Add(IUnknown* pUnk) {
        for (size_t i = 0; i < m_slots.size(); ++i) {
            if (m_slots[i] == nullptr) {
                m_slots[i] = pUnk;
                return static_cast<DWORD>(i + 1);
            }
        }
        try {
            m_slots.push_back(pUnk);
        } catch (...) {
            return 0;
        }
        return static_cast<DWORD>(m_slots.size());
    }
    // Whether the cookie named a sink (its slot is then empty).
    BOOL Remove(DWORD dwCookie) {
        if (dwCookie == 0 || dwCookie > m_slots.size() || m_slots[dwCookie - 1] == nullptr)
            return FALSE;
        m_slots[dwCookie - 1] = nullptr;
        return TRUE;
    }
    IUnknown* GetUnknown(DWORD dwCookie) const {
        if (dwCookie == 0 || dwCookie > m_slots.size()) return nullptr;
        return m_slots[dwCookie - 1];
    }
    DWORD WINAPI GetCookie(IUnknown** ppFind) const {
        for (size_t i = 0; i < m_slots.size(); ++i)
            if (m_slots[i] != nullptr && m_slots[i] == *ppFind) return static_cast<DWORD>(i + 1);
        return 0;
    }
    // The number of slots, empty ones included.
    int GetSize() const { return static_cast<int>(m_slots.size()); }
    IUnknown* GetAt(int nIndex) const {
        if (nIndex < 0 || nIndex >= GetSize()) return nullptr;
        return m_slots[static_cast<size_t>(nIndex)];
    }
    IUnknown** begin() { return m_slots.data(); }
    IUnknown** end() { return m_slots.data() + m_slots.size(); }
    void clear() { m_slots.clear(); }

private:
    std::vector<IUnknown*> m_slots;
};

namespace platform::atl {

// A snapshot enumerator over counted interface pointers (Item = IConnectionPoint*) or
// connection data (Item = CONNECTDATA); Next hands out references of the caller's own.
template <class Enum, class Item>
class SnapshotEnum : public CComObjectRootEx<CComMultiThreadModel>, public Enum {
public:
    BEGIN_COM_MAP(SnapshotEnum)
    COM_INTERFACE_ENTRY(Enum)
    END_COM_MAP()

    ~SnapshotEnum() {
        for (Item& item : m_items) Unknown(item)->Release();
    }
    // Takes references of its own to the items.
    void Init(const std::vector<Item>& items, size_t position = 0) {
        m_items = items;
        for (Item& item : m_items) Unknown(item)->AddRef();
        m_position = position;
    }

    STDMETHOD(Next)(ULONG celt, Item* rgelt, ULONG* pceltFetched) override {
        if (pceltFetched) *pceltFetched = 0;
        if (rgelt == nullptr || (celt > 1 && pceltFetched == nullptr)) return E_POINTER;
        CComObjectLockT<CComMultiThreadModel> lock(this);
        ULONG fetched = 0;
        while (fetched < celt && m_position < m_items.size()) {
            rgelt[fetched] = m_items[m_position++];
            Unknown(rgelt[fetched])->AddRef();
            ++fetched;
        }
        if (pceltFetched) *pceltFetched = fetched;
        return fetched == celt ? S_OK : S_FALSE;
    }
    STDMETHOD(Skip)(ULONG celt) override {
        CComObjectLockT<CComMultiThreadModel> lock(this);
        size_t left = m_items.size() - m_position;
        if (celt > left) {
            m_position = m_items.size();
            return S_FALSE;
        }
        m_position += celt;
        return S_OK;
    }
    STDMETHOD(Reset)() override {
        CComObjectLockT<CComMultiThreadModel> lock(this);
        m_position = 0;
        return S_OK;
    }
    STDMETHOD(Clone)(Enum** ppEnum) override {
        if (ppEnum == nullptr) return E_POINTER;
        *ppEnum = nullptr;
        CComObjectLockT<CComMultiThreadModel> lock(this);
        return Create(m_items, m_position, ppEnum);
    }

    static HRESULT Create(const std::vector<Item>& items, size_t position, Enum** ppEnum) {
        CComObject<SnapshotEnum>* p = nullptr;
        HRESULT hr = CComObject<SnapshotEnum>::CreateInstance(&p);
        if (FAILED(hr)) return hr;
        p->Init(items, position);
        return p->QueryInterface(IidOf<Enum>(), reinterpret_cast<void**>(ppEnum));
    }

private:
    static IUnknown* Unknown(IConnectionPoint* p) { return p; }
    static IUnknown* Unknown(const CONNECTDATA& d) { return d.pUnk; }

    std::vector<Item> m_items;
    size_t m_position = 0;
};

// The base through which a container finds the connection point for one IID.
template <const IID* piid>
class ConnectionPointLocator {
public:
    virtual IConnectionPoint* _LocateConnectionPoint() = 0;

protected:
    ~ConnectionPointLocator() = default;
};

template <class T, const IID* piid>
IConnectionPoint* LocateConnectionPoint(T* pThis) {
    return static_cast<ConnectionPointLocator<piid>*>(pThis)->_LocateConnectionPoint();
}

struct ConnectionMapEntry {
    IConnectionPoint* (*locate)(void* pThis);  // null ends the map
};

}  // namespace platform::atl

template <class T, const IID* piid, class CDV = CComDynamicUnkArray>
class IConnectionPointImpl : public platform::atl::ConnectionPointLocator<piid> {
public:
    IConnectionPointImpl() : m_point(this) {}
    virtual ~IConnectionPointImpl() {
        for (IUnknown** pp = m_vec.begin(); pp < m_vec.end(); ++pp)
            if (*pp != nullptr) (*pp)->Release();
    }
    IConnectionPointImpl(const IConnectionPointImpl&) = delete;
    IConnectionPointImpl& operator=(const IConnectionPointImpl&) = delete;

    STDMETHOD(GetConnectionInterface)(IID* piid2) {
        if (piid2 == nullptr) return E_POINTER;
        *piid2 = *piid;
        return S_OK;
    }
    STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer** ppCPC) {
        if (ppCPC == nullptr) return E_POINTER;
        *ppCPC = nullptr;
        return Owner()->QueryInterface(IID_IConnectionPointContainer,
                                       reinterpret_cast<void**>(ppCPC));
    }
    STDMETHOD(Advise)(IUnknown* pUnkSink, DWORD* pdwCookie) {
        if (pdwCookie != nullptr) *pdwCookie = 0;
        if (pUnkSink == nullptr || pdwCookie == nullptr) return E_POINTER;
        IUnknown* p = nullptr;
        HRESULT hr = pUnkSink->QueryInterface(*piid, reinterpret_cast<void**>(&p));
        if (hr == E_NOINTERFACE) return CONNECT_E_CANNOTCONNECT;
        if (FAILED(hr)) return hr;
        if (p == nullptr) return CONNECT_E_CANNOTCONNECT;
        DWORD cookie;
        {
            T* pT = Owner();
            pT->Lock();
            cookie = m_vec.Add(p);
            pT->Unlock();
        }
        if (cookie == 0) {
            p->Release();
            return CONNECT_E_ADVISELIMIT;
        }
        *pdwCookie = cookie;
        return S_OK;
    }
    STDMETHOD(Unadvise)(DWORD dwCookie) {
        IUnknown* p;
        BOOL removed;
        {
            T* pT = Owner();
            pT->Lock();
            p = m_vec.GetUnknown(dwCookie);
            removed = m_vec.Remove(dwCookie);
            pT->Unlock();
        }
        if (!removed) return CONNECT_E_NOCONNECTION;
        // Released outside the lock: the sink's Release may call back into this object.
        if (p != nullptr) p->Release();
        return S_OK;
    }
    STDMETHOD(EnumConnections)(IEnumConnections** ppEnum) {
        if (ppEnum == nullptr) return E_POINTER;
        *ppEnum = nullptr;
        std::vector<CONNECTDATA> connections;
        {
            T* pT = Owner();
            pT->Lock();
            int n = m_vec.GetSize();
            for (int i = 0; i < n; ++i)
                if (IUnknown* sink = m_vec.GetAt(i))
                    connections.push_back({sink, static_cast<DWORD>(i + 1)});
            // The enumerator takes its own references before the lock is dropped.
            HRESULT hr = platform::atl::SnapshotEnum<IEnumConnections, CONNECTDATA>::Create(
                connections, 0, ppEnum);
            pT->Unlock();
            return hr;
        }
    }

    // The connected sinks (the connection's interface, each counted), taken under the
    // owner's lock, for raising an event outside it.
    std::vector<CComPtr<IUnknown>> CopySinks() {
        std::vector<CComPtr<IUnknown>> sinks;
        T* pT = Owner();
        pT->Lock();
        for (IUnknown** pp = m_vec.begin(); pp < m_vec.end(); ++pp)
            if (*pp != nullptr) sinks.emplace_back(*pp);
        pT->Unlock();
        return sinks;
    }

    IConnectionPoint* _LocateConnectionPoint() override { return &m_point; }

    CDV m_vec;

private:
    T* Owner() { return static_cast<T*>(this); }

    // The IConnectionPoint this connection point hands out: its IUnknown methods count
    // on the owning object, its other methods are this class's (virtual) ones.
    class Point final : public IConnectionPoint {
    public:
        explicit Point(IConnectionPointImpl* owner) : m_owner(owner) {}
        STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
            if (ppv == nullptr) return E_POINTER;
            *ppv = nullptr;
            if (riid != IID_IConnectionPoint && riid != IID_IUnknown) return E_NOINTERFACE;
            *ppv = static_cast<IConnectionPoint*>(this);
            AddRef();
            return S_OK;
        }
        STDMETHOD_(ULONG, AddRef)() override { return m_owner->Owner()->AddRef(); }
        STDMETHOD_(ULONG, Release)() override { return m_owner->Owner()->Release(); }
        STDMETHOD(GetConnectionInterface)(IID* p) override {
            return m_owner->GetConnectionInterface(p);
        }
        STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer** pp) override {
            return m_owner->GetConnectionPointContainer(pp);
        }
        STDMETHOD(Advise)(IUnknown* pUnkSink, DWORD* pdwCookie) override {
            return m_owner->Advise(pUnkSink, pdwCookie);
        }
        STDMETHOD(Unadvise)(DWORD dwCookie) override { return m_owner->Unadvise(dwCookie); }
        STDMETHOD(EnumConnections)(IEnumConnections** pp) override {
            return m_owner->EnumConnections(pp);
        }

    private:
        IConnectionPointImpl* m_owner;
    };

    Point m_point;
};

template <class T>
class IConnectionPointContainerImpl : public IConnectionPointContainer {
public:
    STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints** ppEnum) override {
        if (ppEnum == nullptr) return E_POINTER;
        *ppEnum = nullptr;
        std::vector<IConnectionPoint*> points;
        for (const auto* entry = T::GetConnMap(nullptr); entry->locate != nullptr; ++entry)
            points.push_back(entry->locate(static_cast<T*>(this)));
        return platform::atl::SnapshotEnum<IEnumConnectionPoints, IConnectionPoint*>::Create(
            points, 0, ppEnum);
    }
    STDMETHOD(FindConnectionPoint)(REFIID riid, IConnectionPoint** ppCP) override {
        if (ppCP == nullptr) return E_POINTER;
        *ppCP = nullptr;
        for (const auto* entry = T::GetConnMap(nullptr); entry->locate != nullptr; ++entry) {
            IConnectionPoint* pCP = entry->locate(static_cast<T*>(this));
            IID iid;
            if (SUCCEEDED(pCP->GetConnectionInterface(&iid)) && iid == riid) {
                pCP->AddRef();
                *ppCP = pCP;
                return S_OK;
            }
        }
        return CONNECT_E_NOCONNECTION;
    }
};

#define BEGIN_CONNECTION_POINT_MAP(x)                                              \
    typedef x _atl_conn_classtype;                                                 \
    static const ::platform::atl::ConnectionMapEntry* GetConnMap(int* pnEntries) { \
        static const ::platform::atl::ConnectionMapEntry _entries[] = {
// iid names the IID object (IID_X), as in IConnectionPointImpl<T, &IID_X>.
#define CONNECTION_POINT_ENTRY(iid)                                                 \
    {[](void* pThis) -> IConnectionPoint* {                                         \
        return ::platform::atl::LocateConnectionPoint<_atl_conn_classtype, &(iid)>( \
            static_cast<_atl_conn_classtype*>(pThis));                              \
    }},

#define END_CONNECTION_POINT_MAP()                                                            \
    { nullptr }                                                                               \
    }                                                                                         \
    ;                                                                                         \
    if (pnEntries) *pnEntries = static_cast<int>(sizeof(_entries) / sizeof(_entries[0]) - 1); \
    return _entries;                                                                          \
    }

// Connects pUnk to the connection point for iid of the container pUnkCP.
inline HRESULT AtlAdvise(IUnknown* pUnkCP, IUnknown* pUnk, const IID& iid, LPDWORD pdw) {
    if (pUnkCP == nullptr) return E_INVALIDARG;
    CComPtr<IConnectionPointContainer> pCPC;
    CComPtr<IConnectionPoint> pCP;
    HRESULT hr =
        pUnkCP->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&pCPC));
    if (SUCCEEDED(hr)) hr = pCPC->FindConnectionPoint(iid, &pCP);
    if (SUCCEEDED(hr)) hr = pCP->Advise(pUnk, pdw);
    return hr;
}

inline HRESULT AtlUnadvise(IUnknown* pUnkCP, const IID& iid, DWORD dw) {
    if (pUnkCP == nullptr) return E_INVALIDARG;
    CComPtr<IConnectionPointContainer> pCPC;
    CComPtr<IConnectionPoint> pCP;
    HRESULT hr =
        pUnkCP->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&pCPC));
    if (SUCCEEDED(hr)) hr = pCPC->FindConnectionPoint(iid, &pCP);
    if (SUCCEEDED(hr)) hr = pCP->Unadvise(dw);
    return hr;
}

CORVANE_ATL_END_MODULE_LOCAL
