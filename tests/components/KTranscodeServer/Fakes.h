// Stand-ins for the item library and the data store, put in place by class id with
// CoRegisterClassObject: items are property bags that clone, enumerations are lists,
// and a data store records what is added to it (per store folder) in a log the tests
// read. The store can be told to fail its adds.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "KDataStoreLib.h"
#include "KItemsLib.h"
#include "KNamespaces.h"
#include "atl/Atl.h"
#include "platform/Text.h"
#include "platform/Win32.h"

namespace ktranscode_test {

// IDispatch is not needed by the handler.
#define KTRANSCODE_TEST_NO_DISPATCH                                                   \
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

// The 64 characters leave room for the 38 of a braced GUID and its terminator.
inline std::wstring NewGuidText() {
    GUID guid{};
    CoCreateGuid(&guid);
    WCHAR text[64] = {};
    StringFromGUID2(guid, text, 64);
    return text;
}

// One object plays both the item and its property bag. The GUID is an ordinary entry in m_values,
// set by FinalConstruct, so reading it by property and by get_GUID gives the same text.
// ATL_NO_VTABLE means the class is created through CComObject, and set-up that makes virtual calls
// belongs in FinalConstruct, not in a constructor.
class ATL_NO_VTABLE CFakeItem : public CComObjectRootEx<CComMultiThreadModel>,
                                public IKItem,
                                public IKProperties {
public:
    // An interface missing from this map can't be queried for, even when a base class implements
    // it; IDispatch is such a case here.
    BEGIN_COM_MAP(CFakeItem)
    COM_INTERFACE_ENTRY(IKItem)
    COM_INTERFACE_ENTRY(IKProperties)
    END_COM_MAP()

    HRESULT FinalConstruct() { return put_GUID(CComBSTR(NewGuidText().c_str())); }

    KTRANSCODE_TEST_NO_DISPATCH

    STDMETHOD(Dump)(VARIANT, BSTR*) override { return E_NOTIMPL; }
    // Takes no lock itself because get_Property does and m_mutex is not recursive. A GUID that is
    // absent or not a string reads as empty text. The caller frees the returned string.
    STDMETHOD(get_GUID)(BSTR* pVal) override {
        CComVariant v;
        get_Property(CComBSTR(METADATA_PROPERTY_GUID), CComBSTR(METADATA_NS), &v);
        *pVal = SysAllocString(v.vt == VT_BSTR ? v.bstrVal : L"");
        return S_OK;
    }
    // Null is stored as an empty string, so the property still exists afterwards.
    STDMETHOD(put_GUID)(BSTR newVal) override {
        return put_Property(CComBSTR(METADATA_PROPERTY_GUID), CComBSTR(METADATA_NS),
                            CComVariant(newVal ? newVal : L""));
    }
    STDMETHOD(get_SchemaType)(BSTR* pVal) override {
        std::lock_guard lock(m_mutex);
        *pVal = SysAllocString(m_schemaType.c_str());
        return S_OK;
    }
    STDMETHOD(put_SchemaType)(BSTR newVal) override {
        std::lock_guard lock(m_mutex);
        m_schemaType = newVal ? newVal : L"";
        return S_OK;
    }
    // The bag is the item itself, so the caller gets a counted reference that keeps the whole item
    // alive.
    STDMETHOD(get_Properties)(IKProperties** ppiProperties) override {
        *ppiProperties = this;
        AddRef();
        return S_OK;
    }
    // Copies the values and the schema type. The new object has already drawn a GUID in
    // FinalConstruct; replacing its map with the source's discards that one, so the clone carries
    // the source's GUID.
    STDMETHOD(Clone)(VARIANT, IKItem** ppiClone) override {
        CComObject<CFakeItem>* clone = nullptr;
        HRESULT hr = CComObject<CFakeItem>::CreateInstance(&clone);
        if (FAILED(hr)) return hr;
        // CreateInstance returns an object with a reference count of zero. This first reference
        // owns it until Detach passes it to the caller.
        CComPtr<IKItem> held(clone);
        {
            // Just the source is locked: no other thread can know of the clone yet.
            std::lock_guard lock(m_mutex);
            clone->m_values = m_values;
            clone->m_schemaType = m_schemaType;
        }
        *ppiClone = held.Detach();
        return S_OK;
    }
    STDMETHOD(get_Modified)(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHOD(put_Modified)(VARIANT_BOOL) override { return E_NOTIMPL; }

    // An unknown property is S_OK with an empty variant, so HasProperty is the way to tell it from
    // a stored empty value. The output is initialised without being freed; a caller reusing a
    // variant must clear it first.
    STDMETHOD(get_Property)(BSTR bstrName, BSTR bstrNamespace, VARIANT* pVal) override {
        VariantInit(pVal);
        std::lock_guard lock(m_mutex);
        auto it = m_values.find(Key(bstrName, bstrNamespace));
        return it == m_values.end() ? S_OK : VariantCopy(pVal, &it->second);
    }
    // Adds the property or replaces its value. The map's CComVariant makes its own copy, so the
    // caller still owns newVal.
    STDMETHOD(put_Property)(BSTR bstrName, BSTR bstrNamespace, VARIANT newVal) override {
        std::lock_guard lock(m_mutex);
        m_values[Key(bstrName, bstrNamespace)] = newVal;
        return S_OK;
    }
    STDMETHOD(get__NewEnum)(IUnknown**) override { return E_NOTIMPL; }
    STDMETHOD(get_Count)(LONG*) override { return E_NOTIMPL; }
    // Takes the value first, unlike put_Property, and replaces an existing property instead of
    // reporting a duplicate.
    STDMETHOD(Add)(VARIANT vValue, BSTR bstrName, BSTR bstrNamespace) override {
        return put_Property(bstrName, bstrNamespace, vValue);
    }
    STDMETHOD(Remove)(BSTR, BSTR) override { return E_NOTIMPL; }
    STDMETHOD(Clear)() override { return E_NOTIMPL; }
    // Tests for the entry and not its value, so a property holding an empty variant counts as
    // present.
    STDMETHOD(HasProperty)(BSTR bstrName, BSTR bstrNamespace, VARIANT_BOOL* pbRetVal) override {
        std::lock_guard lock(m_mutex);
        *pbRetVal = m_values.count(Key(bstrName, bstrNamespace)) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }

private:
    // Treats a null BSTR as an empty string, as Automation does: a null namespace and an empty one
    // lead to the same entry.
    static std::pair<std::wstring, std::wstring> Key(BSTR name, BSTR ns) {
        return {name ? name : L"", ns ? ns : L""};
    }

    // Not recursive, so a method that calls get_Property or put_Property must not hold it.
    std::mutex m_mutex;  // guards the two members below
    std::map<std::pair<std::wstring, std::wstring>, CComVariant> m_values;
    std::wstring m_schemaType;
};

// A zero-based list that grows at the end. Lookups by property and removals are not implemented.
class ATL_NO_VTABLE CFakeEnum : public CComObjectRootEx<CComMultiThreadModel>, public IKEnum {
public:
    BEGIN_COM_MAP(CFakeEnum)
    COM_INTERFACE_ENTRY(IKEnum)
    END_COM_MAP()

    KTRANSCODE_TEST_NO_DISPATCH

    STDMETHOD(Dump)(VARIANT, BSTR*) override { return E_NOTIMPL; }
    STDMETHOD(get_Item)(VARIANT vIndex, VARIANT* pVal) override {
        VariantInit(pVal);
        std::lock_guard lock(m_mutex);
        // Takes VT_INT or VT_I4; another type becomes -1 and is refused with the out-of-range
        // indexes. With two items, 0 and 1 succeed and 2 gives E_INVALIDARG.
        LONG index = vIndex.vt == VT_INT ? vIndex.intVal : vIndex.vt == VT_I4 ? vIndex.lVal : -1;
        if (index < 0 || index >= static_cast<LONG>(m_items.size())) return E_INVALIDARG;
        // The copy adds a reference to an object element, which the caller releases by clearing
        // the variant.
        return VariantCopy(pVal, &m_items[index]);
    }
    STDMETHOD(put_Item)(VARIANT, VARIANT) override { return E_NOTIMPL; }
    // Appends whatever it is given, duplicates included, and ignores the second argument. The
    // stored copy holds its own reference to an object.
    STDMETHOD(Add)(VARIANT vItem, VARIANT) override {
        std::lock_guard lock(m_mutex);
        m_items.emplace_back(vItem);
        return S_OK;
    }
    STDMETHOD(Remove)(VARIANT) override { return E_NOTIMPL; }
    STDMETHOD(get_Count)(LONG* pVal) override {
        std::lock_guard lock(m_mutex);
        *pVal = static_cast<LONG>(m_items.size());
        return S_OK;
    }
    STDMETHOD(Clear)() override { return E_NOTIMPL; }
    STDMETHOD(Append)(IKEnum*) override { return E_NOTIMPL; }
    STDMETHOD(Find)(BSTR, BSTR, VARIANT, IKItem**) override { return E_NOTIMPL; }
    STDMETHOD(FindAll)(BSTR, BSTR, VARIANT, IKEnum**) override { return E_NOTIMPL; }

private:
    std::mutex m_mutex;  // guards m_items
    std::vector<CComVariant> m_items;
};

// What the fake stores saw, shared by every fake store object of the process.
struct StoreLog {
    std::mutex mutex;                                            // guards everything below
    std::vector<std::wstring> opened;                            // folders, in order
    std::map<std::wstring, std::vector<CComPtr<IKItem>>> added;  // by folder
    // A failure code set here is what Add returns; with a success code, adds go through.
    HRESULT addFailure = S_OK;

    // A function-local static is built on first use, and C++ guarantees that happens once even
    // when threads race to it.
    static StoreLog& Get() {
        static StoreLog log;
        return log;
    }
    // Dropping the map entries also releases the log's references to the recorded items.
    void Reset() {
        std::lock_guard lock(mutex);
        opened.clear();
        added.clear();
        addFailure = S_OK;
    }
};

// Keeps nothing but its folder name. Open notes the folder, and Add files records under it in the
// shared log, so two stores opened on the same folder add to one list.
class ATL_NO_VTABLE CFakeDataStore : public CComObjectRootEx<CComMultiThreadModel>,
                                     public IKDataStore {
public:
    BEGIN_COM_MAP(CFakeDataStore)
    COM_INTERFACE_ENTRY(IKDataStore)
    END_COM_MAP()

    KTRANSCODE_TEST_NO_DISPATCH

    STDMETHOD(Open)(VARIANT vPath, VARIANT, VARIANT) override {
        // The path must be a string variant; the other two arguments are ignored.
        if (vPath.vt != VT_BSTR) return E_INVALIDARG;
        m_folder = vPath.bstrVal;
        StoreLog& log = StoreLog::Get();
        std::lock_guard lock(log.mutex);
        // Opening the same folder again adds another entry, so tests can count the opens.
        log.opened.push_back(m_folder);
        return S_OK;
    }
    STDMETHOD(Add)(IKItem* piItem, VARIANT, IKItem** ppiStored) override {
        StoreLog& log = StoreLog::Get();
        std::lock_guard lock(log.mutex);
        // Checked before the clone is made, so a refused add leaves no trace in the log.
        // AtlReportError sets the thread's error info, from which the caller can fetch the
        // description.
        if (FAILED(log.addFailure)) {
            AtlReportError(CLSID_NULL, L"The fake store refuses the record.", IID_IKDataStore,
                           log.addFailure);
            return log.addFailure;
        }
        CComPtr<IKItem> stored;
        // Recording a clone keeps the entry as it was at the time of the add, whatever the caller
        // does to its own item later.
        HRESULT hr = piItem->Clone(CComVariant(), &stored);
        if (FAILED(hr)) return hr;
        // Pushed before Detach empties the pointer. The log and the caller then share the same
        // stored object, each with its own reference.
        log.added[m_folder].push_back(stored);
        *ppiStored = stored.Detach();
        return S_OK;
    }
    STDMETHOD(Update)(IKItem*, VARIANT, IKItem**) override { return E_NOTIMPL; }
    STDMETHOD(Delete)(IUnknown*) override { return E_NOTIMPL; }
    STDMETHOD(Query)(BSTR, VARIANT, VARIANT, IKEnum**) override { return E_NOTIMPL; }
    STDMETHOD(get_Info)(IKDataStoreInfo**) override { return E_NOTIMPL; }
    STDMETHOD(get_Schema)(IKDataStoreSchema**) override { return E_NOTIMPL; }
    STDMETHOD(get_Transaction)(IKDataStoreTransaction**) override { return E_NOTIMPL; }

private:
    std::wstring m_folder;  // written once by Open, before the store is shared
};

// A class object for one of the fakes.
template <class T>
class ATL_NO_VTABLE CFakeClassFactory : public CComObjectRootEx<CComMultiThreadModel>,
                                        public IClassFactory {
public:
    BEGIN_COM_MAP(CFakeClassFactory)
    COM_INTERFACE_ENTRY(IClassFactory)
    END_COM_MAP()

    STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override {
        // The fakes don't support being an inner object of an aggregate.
        if (pUnkOuter) return CLASS_E_NOAGGREGATION;
        CComObject<T>* object = nullptr;
        HRESULT hr = CComObject<T>::CreateInstance(&object);
        if (FAILED(hr)) return hr;
        // The new object starts with no references. This temporary one makes the count go 0, 1, 2,
        // 1 when the query succeeds, leaving the caller's; when it fails the count goes 0, 1, 0
        // and Release destroys the object.
        object->AddRef();
        hr = object->QueryInterface(riid, ppvObject);
        object->Release();
        return hr;
    }
    // There is no separate server to keep loaded: the factories live in the process until their
    // registration is revoked.
    STDMETHOD(LockServer)(BOOL) override { return S_OK; }
};

// Registers the three fakes in the process for the lifetime of the object.
class ScopedFakes {
public:
    // COM must be initialised on the thread before this runs. The log is emptied here, so a test
    // doesn't see the records or the addFailure left by an earlier one.
    ScopedFakes() {
        Register<CFakeItem>(CLSID_KItem);
        Register<CFakeEnum>(CLSID_KEnum);
        Register<CFakeDataStore>(CLSID_KDataStore);
        StoreLog::Get().Reset();
    }
    // Must run while COM is still initialised. Objects already created stay alive, and the log is
    // left as it is, so it can still be read afterwards.
    ~ScopedFakes() {
        for (DWORD cookie : m_cookies) CoRevokeClassObject(cookie);
    }
    // A copy would revoke the same cookies a second time.
    ScopedFakes(const ScopedFakes&) = delete;
    ScopedFakes& operator=(const ScopedFakes&) = delete;

private:
    template <class T>
    void Register(const CLSID& clsid) {
        CComObject<CFakeClassFactory<T>>* factory = nullptr;
        CComObject<CFakeClassFactory<T>>::CreateInstance(&factory);
        // Holds the factory, created with no references, through registration. COM takes its own
        // reference, so this one can go when the function returns; if registration fails, letting
        // go destroys the factory.
        CComPtr<IUnknown> held(static_cast<IClassFactory*>(factory));
        DWORD cookie = 0;
        // REGCLS_MULTIPLEUSE lets one factory serve repeated creations. A cookie is kept on
        // success, so the destructor revokes nothing that wasn't registered.
        if (SUCCEEDED(CoRegisterClassObject(clsid, held, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                            &cookie)))
            m_cookies.push_back(cookie);
    }

    std::vector<DWORD> m_cookies;
};

}  // namespace ktranscode_test
