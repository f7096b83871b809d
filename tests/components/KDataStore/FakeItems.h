// Stand-ins for the item library (KItemsLib::KItem and KItemsLib::KEnum), put in place by
// class id with CoRegisterClassObject, for the data store's tests while no item module
// is built: an item is a GUID, a schema type and an ordered property list, enumerated as
// IKProperty objects; an enumeration is a list. Only what the store calls is there.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "KItemsLib.h"
#include "atl/Atl.h"
#include "platform/Win32.h"

namespace kdstest {

// Fills in IDispatch's four methods for classes whose interfaces are dual; without them the
// classes would stay abstract. The fakes are reached through their interface methods, so calls by
// name aren't offered.
#define KDSTEST_NO_DISPATCH                                                           \
    STDMETHOD(GetTypeInfoCount)(UINT*) override {                                     \
        return E_NOTIMPL;                                                             \
    }                                                                                 \
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override {                        \
        return E_NOTIMPL;                                                             \
    }                                                                                 \
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {       \
        return E_NOTIMPL;                                                             \
    }                                                                                 \
    STDMETHOD(Invoke)                                                                 \
    (DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { \
        return E_NOTIMPL;                                                             \
    }

// Returns a new BSTR that the receiver must free with SysFreeString. The length is passed
// explicitly, so zero characters inside the text survive.
inline BSTR CopyText(const std::wstring& text) {
    return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}
// The reverse of CopyText. A null BSTR counts as empty text, and the length comes from the BSTR,
// not from the first zero character.
inline std::wstring TextOf(BSTR text) {
    return text ? std::wstring(text, SysStringLen(text)) : std::wstring();
}

// Holds copies of one name, namespace and value. The fields are filled by CFakeItem::get__NewEnum
// before the object is handed out, and the methods only read them, so there is no lock.
class ATL_NO_VTABLE CFakeProperty : public CComObjectRootEx<CComMultiThreadModel>,
                                    public IKProperty {
public:
    BEGIN_COM_MAP(CFakeProperty)
    COM_INTERFACE_ENTRY(IKProperty)
    END_COM_MAP()
    KDSTEST_NO_DISPATCH

    std::wstring m_name, m_ns;
    CComVariant m_value;

    STDMETHOD(get_Name)(BSTR* pVal) override { return (*pVal = CopyText(m_name)), S_OK; }
    STDMETHOD(get_Namespace)(BSTR* pVal) override { return (*pVal = CopyText(m_ns)), S_OK; }
    STDMETHOD(get_Value)(VARIANT* pVal) override {
        // The output is treated as uninitialized memory: it is set to empty first, because
        // VariantCopy clears its target before copying and would otherwise act on whatever was
        // there.
        VariantInit(pVal);
        return VariantCopy(pVal, &m_value);
    }
};

// A snapshot of an item's properties.
class ATL_NO_VTABLE CFakePropertyEnum : public CComObjectRootEx<CComMultiThreadModel>,
                                        public IEnumVARIANT {
public:
    BEGIN_COM_MAP(CFakePropertyEnum)
    COM_INTERFACE_ENTRY(IEnumVARIANT)
    END_COM_MAP()

    std::vector<CComPtr<IKProperty>> m_properties;
    // Index of the next element to hand out, from 0 up to the size of m_properties, where the
    // enumeration is at its end.
    std::size_t m_next = 0;

    // Hands out up to celt elements and tells by the result whether it managed them all. With
    // three properties and celt 2, the first call gives two and S_OK, the second gives one and
    // S_FALSE.
    STDMETHOD(Next)(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) override {
        ULONG n = 0;
        for (; n < celt && m_next < m_properties.size(); ++n, ++m_next) {
            rgVar[n].vt = VT_UNKNOWN;
            rgVar[n].punkVal = m_properties[m_next];
            // Assigning to the raw punkVal takes no reference, so one is added for the receiver,
            // who releases it by clearing the variant.
            rgVar[n].punkVal->AddRef();
        }
        // The count is optional; a caller that asks for one element can rely on the result code
        // alone.
        if (pCeltFetched) *pCeltFetched = n;
        return n == celt ? S_OK : S_FALSE;
    }
    STDMETHOD(Skip)(ULONG celt) override {
        // Stops at the end: with three properties, Skip(5) from the start leaves the position at
        // 3, and the next call to Next returns nothing.
        m_next = std::min(m_properties.size(), m_next + celt);
        return S_OK;
    }
    STDMETHOD(Reset)() override { return (m_next = 0), S_OK; }
    STDMETHOD(Clone)(IEnumVARIANT**) override { return E_NOTIMPL; }
};

// One object plays both the item and its property collection, so a change made through
// IKProperties shows in the item at once. Holding either interface keeps the whole object alive.
class ATL_NO_VTABLE CFakeItem : public CComObjectRootEx<CComMultiThreadModel>,
                                public IKItem,
                                public IKProperties {
public:
    BEGIN_COM_MAP(CFakeItem)
    COM_INTERFACE_ENTRY(IKItem)
    COM_INTERFACE_ENTRY(IKSerializable)
    COM_INTERFACE_ENTRY(IKProperties)
    END_COM_MAP()
    KDSTEST_NO_DISPATCH

    HRESULT FinalConstruct() {
        // ATL calls this during CreateInstance, so a new item has its own GUID before anyone can
        // see it.
        GUID guid{};
        CoCreateGuid(&guid);
        // StringFromGUID2 writes 38 characters with the braces plus a terminator, well within 64.
        WCHAR text[64] = {};
        StringFromGUID2(guid, text, 64);
        m_guid = text;
        // Brings the hexadecimal letters to lower case, so that GUIDs made here compare equal as
        // text with others written that way.
        std::transform(m_guid.begin(), m_guid.end(), m_guid.begin(), ::towlower);
        return S_OK;
    }

    // IKItem
    STDMETHOD(Dump)(VARIANT, BSTR*) override { return E_NOTIMPL; }
    STDMETHOD(get_GUID)(BSTR* pVal) override {
        std::lock_guard<std::mutex> hold(m_lock);
        return (*pVal = CopyText(m_guid)), S_OK;
    }
    // The text is taken as it is, with no check of its form or case; null makes the GUID empty.
    STDMETHOD(put_GUID)(BSTR newVal) override {
        std::lock_guard<std::mutex> hold(m_lock);
        return (m_guid = TextOf(newVal)), S_OK;
    }
    STDMETHOD(get_SchemaType)(BSTR* pVal) override {
        std::lock_guard<std::mutex> hold(m_lock);
        return (*pVal = CopyText(m_type)), S_OK;
    }
    STDMETHOD(put_SchemaType)(BSTR newVal) override {
        std::lock_guard<std::mutex> hold(m_lock);
        return (m_type = TextOf(newVal)), S_OK;
    }
    STDMETHOD(get_Properties)(IKProperties** pp) override {
        *pp = this;
        // The caller gets a counted reference to this same object, so one has to be added for the
        // pointer just stored.
        AddRef();
        return S_OK;
    }
    STDMETHOD(Clone)(VARIANT, IKItem**) override { return E_NOTIMPL; }
    STDMETHOD(get_Modified)(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHOD(put_Modified)(VARIANT_BOOL) override { return E_NOTIMPL; }

    // IKProperties
    STDMETHOD(get_Property)(BSTR name, BSTR ns, VARIANT* pVal) override {
        std::lock_guard<std::mutex> hold(m_lock);
        VariantInit(pVal);
        // A property that isn't there leaves the output VT_EMPTY and still returns S_OK.
        // HasProperty tells it apart from a property stored with an empty value.
        auto it = FindLocked(TextOf(name), TextOf(ns));
        return it == m_properties.end() ? S_OK : VariantCopy(pVal, &it->value);
    }
    // Replaces the value of an existing name and namespace in place, or appends a new entry.
    // Properties therefore keep the order in which they were first set.
    STDMETHOD(put_Property)(BSTR name, BSTR ns, VARIANT newVal) override {
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = FindLocked(TextOf(name), TextOf(ns));
        if (it == m_properties.end()) {
            m_properties.push_back({TextOf(name), TextOf(ns), CComVariant()});
            // push_back may move the vector's storage, so the old iterator can't be used and a new
            // one is taken to the last entry.
            it = std::prev(m_properties.end());
        }
        return VariantCopy(&it->value, &newVal);
    }
    // Copies the properties into separate objects under the lock. Later changes to the item don't
    // reach an enumeration already handed out, and the caller can walk it without holding m_lock.
    STDMETHOD(get__NewEnum)(IUnknown** ppunkEnum) override {
        CComObject<CFakePropertyEnum>* each = nullptr;
        HRESULT hr = CComObject<CFakePropertyEnum>::CreateInstance(&each);
        if (FAILED(hr)) return hr;
        // CreateInstance returns an object with a count of zero. This pointer takes the first
        // reference, so an early return below frees the enumerator and the properties collected so
        // far.
        CComPtr<IEnumVARIANT> held(each);
        std::lock_guard<std::mutex> hold(m_lock);
        for (const auto& p : m_properties) {
            CComObject<CFakeProperty>* property = nullptr;
            if (FAILED(hr = CComObject<CFakeProperty>::CreateInstance(&property))) return hr;
            // Keeps the new property alive until the vector has taken its own reference.
            CComPtr<IKProperty> kept(property);
            property->m_name = p.name;
            property->m_ns = p.ns;
            property->m_value = p.value;
            each->m_properties.push_back(kept);
        }
        *ppunkEnum = held.Detach();
        return S_OK;
    }
    STDMETHOD(get_Count)(LONG* pVal) override {
        std::lock_guard<std::mutex> hold(m_lock);
        return (*pVal = static_cast<LONG>(m_properties.size())), S_OK;
    }
    // The same operation with the arguments in another order, so adding a name that exists
    // replaces its value. It takes no lock itself: put_Property does, and std::mutex can't be
    // locked twice by one thread.
    STDMETHOD(Add)(VARIANT vValue, BSTR name, BSTR ns) override {
        return put_Property(name, ns, vValue);
    }
    STDMETHOD(Remove)(BSTR name, BSTR ns) override {
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = FindLocked(TextOf(name), TextOf(ns));
        // Removing a property that isn't there counts as success.
        if (it != m_properties.end()) m_properties.erase(it);
        return S_OK;
    }
    STDMETHOD(Clear)() override {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_properties.clear(), S_OK;
    }
    STDMETHOD(HasProperty)(BSTR name, BSTR ns, VARIANT_BOOL* pb) override {
        std::lock_guard<std::mutex> hold(m_lock);
        *pb = FindLocked(TextOf(name), TextOf(ns)) != m_properties.end() ? VARIANT_TRUE
                                                                         : VARIANT_FALSE;
        return S_OK;
    }

private:
    // Name and namespace together identify a property; the same name may appear once in each
    // namespace.
    struct Prop {
        std::wstring name, ns;
        CComVariant value;
    };
    // The caller must hold m_lock, and keep it as long as it uses the iterator. Both texts must
    // match exactly, including case; end() means not found.
    std::vector<Prop>::iterator FindLocked(const std::wstring& name, const std::wstring& ns) {
        return std::find_if(m_properties.begin(), m_properties.end(),
                            [&](const Prop& p) { return p.name == name && p.ns == ns; });
    }

    std::mutex m_lock;  // guards everything below
    std::wstring m_guid, m_type;
    // A vector and not a map, because the order of the properties is kept and shown by the
    // enumeration.
    std::vector<Prop> m_properties;
};

class ATL_NO_VTABLE CFakeEnum : public CComObjectRootEx<CComMultiThreadModel>, public IKEnum {
public:
    BEGIN_COM_MAP(CFakeEnum)
    COM_INTERFACE_ENTRY(IKEnum)
    COM_INTERFACE_ENTRY(IKSerializable)
    END_COM_MAP()
    KDSTEST_NO_DISPATCH

    STDMETHOD(Dump)(VARIANT, BSTR*) override { return E_NOTIMPL; }
    STDMETHOD(get_Item)(VARIANT vIndex, VARIANT* pVal) override {
        std::lock_guard<std::mutex> hold(m_lock);
        // Accepts the two 32-bit integer types. Other types become -1 and fail the range check
        // below like any bad index. Indexes start at zero, so two items have 0 and 1.
        LONG i = vIndex.vt == VT_INT ? vIndex.intVal : vIndex.vt == VT_I4 ? vIndex.lVal : -1;
        if (i < 0 || i >= static_cast<LONG>(m_items.size())) return DISP_E_BADINDEX;
        pVal->vt = VT_UNKNOWN;
        pVal->punkVal = m_items[i];
        pVal->punkVal->AddRef();
        return S_OK;
    }
    STDMETHOD(put_Item)(VARIANT, VARIANT) override { return E_NOTIMPL; }
    STDMETHOD(Add)(VARIANT vItem, VARIANT) override {
        // Refused before anything is stored, so the list holds only object pointers and get_Item
        // can label each one VT_UNKNOWN.
        if (vItem.vt != VT_UNKNOWN && vItem.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
        std::lock_guard<std::mutex> hold(m_lock);
        // Reading punkVal is right for VT_DISPATCH as well: the members share their storage and
        // IDispatch derives from IUnknown. The list takes its own reference.
        m_items.emplace_back(vItem.punkVal);
        return S_OK;
    }
    STDMETHOD(Remove)(VARIANT) override { return E_NOTIMPL; }
    STDMETHOD(get_Count)(LONG* pVal) override {
        std::lock_guard<std::mutex> hold(m_lock);
        return (*pVal = static_cast<LONG>(m_items.size())), S_OK;
    }
    STDMETHOD(Clear)() override { return E_NOTIMPL; }
    STDMETHOD(Append)(IKEnum*) override { return E_NOTIMPL; }
    STDMETHOD(Find)(BSTR, BSTR, VARIANT, IKItem**) override { return E_NOTIMPL; }
    STDMETHOD(FindAll)(BSTR, BSTR, VARIANT, IKEnum**) override { return E_NOTIMPL; }

private:
    std::mutex m_lock;  // guards m_items
    std::vector<CComPtr<IUnknown>> m_items;
};

// Makes objects of one fake class on request. T must derive from IKSerializable by a single path,
// as both fakes do, because CreateInstance converts through it.
template <class T>
class ATL_NO_VTABLE CFakeClassFactory : public CComObjectRootEx<CComMultiThreadModel>,
                                        public IClassFactory {
public:
    BEGIN_COM_MAP(CFakeClassFactory)
    COM_INTERFACE_ENTRY(IClassFactory)
    END_COM_MAP()

    STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override {
        if (pUnkOuter) return CLASS_E_NOAGGREGATION;
        CComObject<T>* object = nullptr;
        HRESULT hr = CComObject<T>::CreateInstance(&object);
        if (FAILED(hr)) return hr;
        // CFakeItem has more than one IUnknown base, so the conversion names IKSerializable to
        // pick one. The reference held here also deletes the object if QueryInterface fails; on
        // success the caller's reference is the one left.
        CComPtr<IUnknown> held(static_cast<IKSerializable*>(object));
        return held->QueryInterface(riid, ppvObject);
    }
    STDMETHOD(LockServer)(BOOL) override { return S_OK; }
};

// Registers both fakes in the process for the lifetime of the object.
class ScopedFakeItems {
public:
    // The object has to exist before code under test creates an item or enumeration by class id,
    // and must outlast the last such creation.
    ScopedFakeItems() {
        Register<CFakeItem>(CLSID_KItem);
        Register<CFakeEnum>(CLSID_KEnum);
    }
    ~ScopedFakeItems() {
        // Revoking ends the process's use of the factories, so a later test can register anew.
        // Objects already created live on by their own references.
        for (DWORD cookie : m_cookies) CoRevokeClassObject(cookie);
    }
    // A copy would hold the same cookies and revoke each of them a second time.
    ScopedFakeItems(const ScopedFakeItems&) = delete;
    ScopedFakeItems& operator=(const ScopedFakeItems&) = delete;

private:
    template <class T>
    void Register(const CLSID& clsid) {
        CComObject<CFakeClassFactory<T>>* factory = nullptr;
        // If a factory can't be made or registered, the class id is simply left unregistered and
        // no cookie is kept; creating such an object then fails in the test that needs it.
        if (FAILED(CComObject<CFakeClassFactory<T>>::CreateInstance(&factory))) return;
        // Holds the factory during registration. CoRegisterClassObject takes its own reference, so
        // the factory stays alive after this one goes.
        CComPtr<IUnknown> held(static_cast<IClassFactory*>(factory));
        DWORD cookie = 0;
        // REGCLS_MULTIPLEUSE lets one registration serve any number of creations, which the tests
        // need, since they make many items.
        if (SUCCEEDED(CoRegisterClassObject(clsid, held, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                            &cookie)))
            m_cookies.push_back(cookie);
    }

    // Holds a cookie for each successful registration, so the destructor revokes exactly what was
    // registered.
    std::vector<DWORD> m_cookies;
};

}  // namespace kdstest
