// Fake items of the item library for the tests of the system's item and data-store
// support: property bags keyed by (name, namespace) in the order of their first add,
// with the calls the system makes, a count of live objects (so a test sees what was left
// behind), failure switches, and a class object for CLSID_KItem. Also a helper that
// reads any item's properties through the item library's interfaces, so the same checks
// serve the real items.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "KItemsLib.h"
#include "atl/Base.h"
#include "platform/Win32.h"

namespace fakes {

// Fakes an item with its property bag, the enumerator over that bag and the class factory that
// makes new items, all in memory and without the real library. MakeItem or the factory creates a
// FakeItem; its get__NewEnum copies the property list into an enumerator, and each element that
// hands out is a separate FakeProperty holding its own copy. Items, enumerators and properties
// start with one reference owned by their creator, delete themselves when the last one goes, and
// raise and lower the single counter below, which every translation unit shares. ReadProperties,
// GuidOf and SchemaTypeOf use only the interfaces, whereas AsFake works on fake items alone.
inline std::atomic<int>& LiveObjects() {
    static std::atomic<int> count{0};
    return count;
}

// Reference counting and the four IDispatch methods, which the system never calls.
#define FAKES_COUNTED_DISPATCH                                                                 \
    ULONG STDMETHODCALLTYPE AddRef() override {                                                \
        return ++m_refs;                                                                       \
    }                                                                                          \
    ULONG STDMETHODCALLTYPE Release() override {                                               \
        ULONG left = --m_refs;                                                                 \
        if (left == 0) delete this;                                                            \
        return left;                                                                           \
    }                                                                                          \
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override {                               \
        return E_NOTIMPL;                                                                      \
    }                                                                                          \
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override {                  \
        return E_NOTIMPL;                                                                      \
    }                                                                                          \
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { \
        return E_NOTIMPL;                                                                      \
    }                                                                                          \
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*,        \
                                     EXCEPINFO*, UINT*) override {                             \
        return E_NOTIMPL;                                                                      \
    }                                                                                          \
    std::atomic<ULONG> m_refs {                                                                \
        1                                                                                      \
    }

struct PropertyValue {
    std::wstring name;
    std::wstring ns;
    CComVariant value;
};

// Takes the length from the BSTR itself. A null BSTR has length 0, so null and the empty string
// give the same key, and a property added with a null namespace is found again under an empty one.
inline std::wstring Text(BSTR text) {
    return std::wstring(text ? text : L"", SysStringLen(text));
}

// One element of an enumeration. It holds a copy, so later changes to the item do not reach a
// property that was already handed out.
class FakeProperty final : public IKProperty {
public:
    explicit FakeProperty(PropertyValue property) : m_property(std::move(property)) {
        ++LiveObjects();
    }
    ~FakeProperty() { --LiveObjects(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid != IID_IUnknown && riid != IID_IDispatch && riid != IID_IKProperty)
            return *ppv = nullptr, E_NOINTERFACE;
        *ppv = static_cast<IKProperty*>(this);
        AddRef();
        return S_OK;
    }
    // Also declares m_refs, which starts at 1, so whoever calls new already holds a reference and
    // must release it or pass it on.
    FAKES_COUNTED_DISPATCH;

    HRESULT STDMETHODCALLTYPE get_Name(BSTR* pVal) override {
        return CComBSTR(m_property.name.c_str()).CopyTo(pVal);
    }
    HRESULT STDMETHODCALLTYPE get_Value(VARIANT* pVal) override {
        // The caller's VARIANT counts as uninitialized, and VariantCopy clears its destination
        // first; without this, stray bytes could be freed as if they were a string or an
        // interface.
        VariantInit(pVal);
        return VariantCopy(pVal, &m_property.value);
    }
    HRESULT STDMETHODCALLTYPE get_Namespace(BSTR* pVal) override {
        return CComBSTR(m_property.ns.c_str()).CopyTo(pVal);
    }

private:
    PropertyValue m_property;
};

// Hands out a snapshot of the properties; with failAt >= 0, Next fails at that element.
class FakePropertyEnum final : public IEnumVARIANT {
public:
    FakePropertyEnum(std::vector<PropertyValue> properties, int failAt)
        : m_properties(std::move(properties)), m_failAt(failAt) {
        ++LiveObjects();
    }
    ~FakePropertyEnum() { --LiveObjects(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid != IID_IUnknown && riid != IID_IEnumVARIANT) return *ppv = nullptr, E_NOINTERFACE;
        *ppv = static_cast<IEnumVARIANT*>(this);
        AddRef();
        return S_OK;
    }
    // Counted by hand because IEnumVARIANT derives from IUnknown directly and has no dispatch
    // methods for the macro to override.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

    // Hands out up to celt properties and moves the position along with the count. With three
    // properties, Next(5) stores three, reports 3 and returns S_FALSE; the following call reports
    // 0 and S_FALSE again.
    HRESULT STDMETHODCALLTYPE Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) override {
        ULONG fetched = 0;
        for (; fetched < celt && m_next < m_properties.size(); ++fetched, ++m_next) {
            // The position stays where it is on failure, so a repeated call fails again. With
            // failAt 2 and three properties read one at a time, the first two calls succeed and
            // the third returns E_FAIL. The default of -1 matches no index.
            if (static_cast<int>(m_next) == m_failAt) return E_FAIL;
            auto* property = new FakeProperty(m_properties[m_next]);
            VariantInit(&rgVar[fetched]);
            rgVar[fetched].vt = VT_DISPATCH;
            // The reference from new passes to the caller inside the VARIANT, so there is no
            // AddRef here; clearing the VARIANT releases the property.
            rgVar[fetched].pdispVal = property;
        }
        if (pCeltFetched) *pCeltFetched = fetched;
        return fetched == celt ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG celt) override {
        // The position may go past the end: at 2 of 3 properties, Skip(4) moves it to 6 and
        // returns S_FALSE, after which Next finds nothing until Reset.
        m_next += celt;
        return m_next <= m_properties.size() ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        m_next = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumVARIANT**) override { return E_NOTIMPL; }

private:
    std::vector<PropertyValue> m_properties;
    std::size_t m_next = 0;
    int m_failAt;
    std::atomic<ULONG> m_refs{1};
};

// An item and its live property collection in one object.
class FakeItem final : public IKItem, public IKProperties {
public:
    FakeItem(std::wstring guid, std::wstring schemaType)
        : m_guid(std::move(guid)), m_schemaType(std::move(schemaType)) {
        ++LiveObjects();
    }
    ~FakeItem() { --LiveObjects(); }

    // Failure switches.
    std::atomic<bool> failClone{false};
    // Makes Add return E_FAIL, and put_Property with it, since that goes through Add.
    std::atomic<bool> failAdd{false};
    // Index of the element at which enumeration fails, or -1 for none. It is read when an
    // enumerator is created, so changing it leaves existing enumerators as they were.
    std::atomic<int> failEnumAt{-1};
    // How often each identity was set (the merge test tells "not set" from "set to the same").
    std::atomic<int> schemaTypePuts{0};
    // Only the put methods count; identities given through the constructor, and so also those of
    // clones, leave both counters at zero.
    std::atomic<int> guidPuts{0};

    // IUnknown is answered with the IKItem side whichever interface is asked, as COM identity
    // requires: two pointers to the same object must compare equal as IUnknown.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IKSerializable ||
            riid == IID_IKItem) {
            *ppv = static_cast<IKItem*>(this);
        } else if (riid == IID_IKProperties) {
            *ppv = static_cast<IKProperties*>(this);
        } else {
            return *ppv = nullptr, E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    // Both base interfaces declare these methods, and one set of overrides serves them both. The
    // item and its property collection therefore share one reference count, and holding either
    // keeps the whole object alive.
    FAKES_COUNTED_DISPATCH;

    // IKSerializable, IKItem
    HRESULT STDMETHODCALLTYPE Dump(VARIANT, BSTR* pbstrText) override {
        std::lock_guard lock(m_mutex);
        return CComBSTR(m_guid.c_str()).CopyTo(pbstrText);
    }
    HRESULT STDMETHODCALLTYPE get_GUID(BSTR* pVal) override {
        std::lock_guard lock(m_mutex);
        return CComBSTR(m_guid.c_str()).CopyTo(pVal);
    }
    HRESULT STDMETHODCALLTYPE put_GUID(BSTR newVal) override {
        std::lock_guard lock(m_mutex);
        ++guidPuts;
        m_guid = Text(newVal);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_SchemaType(BSTR* pVal) override {
        std::lock_guard lock(m_mutex);
        return CComBSTR(m_schemaType.c_str()).CopyTo(pVal);
    }
    HRESULT STDMETHODCALLTYPE put_SchemaType(BSTR newVal) override {
        std::lock_guard lock(m_mutex);
        ++schemaTypePuts;
        m_schemaType = Text(newVal);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Properties(IKProperties** ppiProperties) override {
        *ppiProperties = static_cast<IKProperties*>(this);
        AddRef();
        return S_OK;
    }
    // Copies identity, schema type and properties, but neither the failure switches nor the put
    // counters, so a clone of an item with failAdd set accepts Add.
    HRESULT STDMETHODCALLTYPE Clone(VARIANT vOptions, IKItem** ppiClone) override {
        *ppiClone = nullptr;
        // Accepts only the VARIANT that stands for an omitted optional argument; an empty VARIANT
        // (VT_EMPTY) is refused as well.
        if (vOptions.vt != VT_ERROR || vOptions.scode != DISP_E_PARAMNOTFOUND) return E_INVALIDARG;
        if (failClone) return E_OUTOFMEMORY;
        std::lock_guard lock(m_mutex);
        auto* copy = new FakeItem(m_guid, m_schemaType);
        // The copy's own mutex is not needed here, as no other thread can know the copy yet.
        copy->m_properties = m_properties;
        *ppiClone = copy;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Modified(VARIANT_BOOL* pVal) override {
        *pVal = VARIANT_FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Modified(VARIANT_BOOL) override { return S_OK; }

    // IKProperties
    HRESULT STDMETHODCALLTYPE get_Property(BSTR bstrName, BSTR bstrNamespace,
                                           VARIANT* pVal) override {
        std::lock_guard lock(m_mutex);
        // A property that is not there is no error: the result is then S_OK with an empty VARIANT,
        // and HasProperty tells it apart from a stored empty value.
        VariantInit(pVal);
        if (const PropertyValue* found = Find(Text(bstrName), Text(bstrNamespace)))
            return VariantCopy(pVal, &found->value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Property(BSTR bstrName, BSTR bstrNamespace,
                                           VARIANT newVal) override {
        // Must not take m_mutex here: Add locks it itself, and std::mutex cannot be locked twice
        // by the same thread.
        return Add(newVal, bstrName, bstrNamespace);
    }
    HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** ppunkEnum) override {
        std::lock_guard lock(m_mutex);
        *ppunkEnum = new FakePropertyEnum(m_properties, failEnumAt);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Count(LONG* pVal) override {
        std::lock_guard lock(m_mutex);
        *pVal = static_cast<LONG>(m_properties.size());
        return S_OK;
    }
    // Adds the property or replaces the value of the one with the same name and namespace. A
    // replaced property keeps its place: adding a, b and then a again leaves the order a, b.
    HRESULT STDMETHODCALLTYPE Add(VARIANT vValue, BSTR bstrName, BSTR bstrNamespace) override {
        if (failAdd) return E_FAIL;
        std::lock_guard lock(m_mutex);
        std::wstring name = Text(bstrName), ns = Text(bstrNamespace);
        if (PropertyValue* found = Find(name, ns)) {
            found->value = vValue;
        } else {
            m_properties.push_back({name, ns, CComVariant(vValue)});
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Remove(BSTR bstrName, BSTR bstrNamespace) override {
        std::lock_guard lock(m_mutex);
        // Removing a property that does not exist also gives S_OK. One that is removed and added
        // again goes to the end of the order.
        std::erase_if(m_properties, [&](const PropertyValue& p) {
            return p.name == Text(bstrName) && p.ns == Text(bstrNamespace);
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clear() override {
        std::lock_guard lock(m_mutex);
        m_properties.clear();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE HasProperty(BSTR bstrName, BSTR bstrNamespace,
                                          VARIANT_BOOL* pbRetVal) override {
        std::lock_guard lock(m_mutex);
        *pbRetVal = Find(Text(bstrName), Text(bstrNamespace)) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }

private:
    // The caller must hold m_mutex, and may use the pointer only until the list changes or the
    // lock is released. Name and namespace must both match exactly, including case.
    PropertyValue* Find(const std::wstring& name, const std::wstring& ns) {
        for (PropertyValue& p : m_properties)
            if (p.name == name && p.ns == ns) return &p;
        return nullptr;
    }

    // Guards the two strings and the property list. The switches and counters are atomic, so a
    // test can set or read them without it.
    std::mutex m_mutex;
    std::wstring m_guid;
    std::wstring m_schemaType;
    std::vector<PropertyValue> m_properties;
};

// A new fake item holding the given properties, in that order.
inline CComPtr<IKItem> MakeItem(const std::wstring& guid, const std::wstring& schemaType,
                                const std::vector<PropertyValue>& properties = {}) {
    CComPtr<IKItem> item;
    // Attach takes over the reference from new; a plain assignment would add a second one and the
    // item would never be deleted.
    item.Attach(new FakeItem(guid, schemaType));
    CComPtr<IKProperties> bag;
    item->get_Properties(&bag);
    for (const PropertyValue& p : properties) {
        CComBSTR name(p.name.c_str()), ns(p.ns.c_str());
        // Two entries with the same name and namespace end up as one property, in the first one's
        // place with the last one's value.
        bag->Add(p.value, name, ns);
    }
    return item;
}

// The cast is unchecked: the item must be a FakeItem, not one of the real library. No reference is
// added, so the pointer is good only while the caller holds the item.
inline FakeItem* AsFake(IKItem* item) {
    return static_cast<FakeItem*>(item);
}

// The class object behind CLSID_KItem in the tests: new items carry the identity
// "(new-guid)" and the schema type "(new)", so that a value never set stays visible.
class FakeItemFactory final : public IClassFactory {
public:
    std::atomic<bool> failCreate{false};
    // Copied into each item at its creation, so a change affects later items only.
    std::atomic<bool> newItemsFailAdd{false};
    // Counts the items made; calls refused for aggregation or by failCreate do not count.
    std::atomic<int> created{0};

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return *ppv = nullptr, E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    // The constant results mean the factory is never deleted through its count; it is a member of
    // its owner, not a heap object, and QueryInterface can skip AddRef for the same reason.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // lives as long as its test
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        if (failCreate) return E_OUTOFMEMORY;
        ++created;
        auto* item = new FakeItem(L"(new-guid)", L"(new)");
        item->failAdd = newItemsFailAdd.load();
        HRESULT hr = item->QueryInterface(riid, ppv);
        // Drops the reference from new. After a successful QueryInterface the caller's reference
        // remains; after a failed one this deletes the item, so nothing is left behind.
        item->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

// Registers a FakeItemFactory as CLSID_KItem for the length of a scope (the thread must
// have joined an apartment).
class ScopedFakeItemClass {
public:
    ScopedFakeItemClass() {
        EXPECT_EQ(CoRegisterClassObject(CLSID_KItem, &factory, CLSCTX_INPROC_SERVER,
                                        REGCLS_MULTIPLEUSE, &m_cookie),
                  S_OK);
    }
    // Runs before the members are destroyed, so the class object is revoked while the factory
    // still exists.
    ~ScopedFakeItemClass() { CoRevokeClassObject(m_cookie); }
    // A copy would revoke the same cookie a second time.
    ScopedFakeItemClass(const ScopedFakeItemClass&) = delete;
    ScopedFakeItemClass& operator=(const ScopedFakeItemClass&) = delete;

    FakeItemFactory factory;

private:
    DWORD m_cookie = 0;
};

// Any item's properties, read through the item library's interfaces, in their order.
inline std::vector<PropertyValue> ReadProperties(IKItem* item) {
    std::vector<PropertyValue> result;
    CComPtr<IKProperties> bag;
    if (FAILED(item->get_Properties(&bag)) || !bag) return result;
    CComPtr<IUnknown> unknown;
    if (FAILED(bag->get__NewEnum(&unknown)) || !unknown) return result;
    CComQIPtr<IEnumVARIANT> walk(unknown);
    for (;;) {
        // Must be new in each round: Next overwrites the VARIANT without clearing it, and the
        // destructor here releases the property from the round before.
        CComVariant element;
        ULONG fetched = 0;
        // The end of the list and a failure both stop the loop, so an enumeration that fails at
        // index 2 yields the first two properties.
        if (!walk || walk->Next(1, &element, &fetched) != S_OK) break;
        // The element arrives as VT_DISPATCH; its pointer shares the union's storage with punkVal,
        // and IDispatch derives from IUnknown, so it can be queried this way.
        CComQIPtr<IKProperty> property(element.punkVal);
        CComBSTR name, ns;
        CComVariant value;
        property->get_Name(&name);
        property->get_Namespace(&ns);
        property->get_Value(&value);
        result.push_back({Text(name), Text(ns), value});
    }
    return result;
}

inline std::wstring GuidOf(IKItem* item) {
    CComBSTR guid;
    item->get_GUID(&guid);
    return Text(guid);
}

inline std::wstring SchemaTypeOf(IKItem* item) {
    CComBSTR type;
    item->get_SchemaType(&type);
    return Text(type);
}

}  // namespace fakes
