// The stand-in item library. Only what the transfer component and its tests use is
// implemented with care; the IDispatch side answers E_NOTIMPL.
#include "ItemLibrary.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "KItemsLib.h"
#include "ModuleRegistration.h"
#include "atl/Atl.h"
#include "platform/Win32.h"

namespace ktransfertest {

namespace {

// Implements items, their property bags and lists as small COM objects that tests and the transfer
// component create by class id. The ItemLibrary constructor registers a KItems module if it finds
// one on disk; otherwise it enters two FakeFactory objects, one for items and one for lists, in
// COM's class table. A FakeItem owns one FakeProperties bag, and enumerating that bag builds a
// FakeWalker over FakeProperty snapshots. Bags, items and lists each guard their data with a mutex
// of their own, which is not recursive, so private helpers such as Find and IndexOf leave the
// locking to their callers.
template <class Base>
class NoDispatch : public Base {
public:
    STDMETHODIMP GetTypeInfoCount(UINT* p) override {
        if (p) *p = 0;
        return E_NOTIMPL;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                        UINT*) override {
        return E_NOTIMPL;
    }
};

// Name and namespace together are the key. Copying an entry copies strings and arrays in the
// value, but only adds a reference to an object held there.
struct Entry {
    std::wstring name, ns;
    CComVariant value;
};

// A snapshot of one entry. The bag fills m_entry before it hands the object out, so later changes
// to the bag do not show here.
class ATL_NO_VTABLE FakeProperty : public CComObjectRootEx<CComMultiThreadModel>,
                                   public NoDispatch<IKProperty> {
public:
    BEGIN_COM_MAP(FakeProperty)
    COM_INTERFACE_ENTRY(IKProperty)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()
    Entry m_entry;
    STDMETHODIMP get_Name(BSTR* p) override { return Text(m_entry.name, p); }
    STDMETHODIMP get_Namespace(BSTR* p) override { return Text(m_entry.ns, p); }
    STDMETHODIMP get_Value(VARIANT* p) override {
        // The caller's VARIANT may be uninitialised, and VariantCopy first clears its target,
        // which would try to free whatever a stray type and pointer describe.
        VariantInit(p);
        return VariantCopy(p, &m_entry.value);
    }
    // Allocating by length keeps embedded null characters; the caller owns the resulting BSTR.
    static HRESULT Text(const std::wstring& s, BSTR* p) {
        *p = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
        return S_OK;
    }
};

class ATL_NO_VTABLE FakeWalker : public CComObjectRootEx<CComMultiThreadModel>,
                                 public IEnumVARIANT {
public:
    BEGIN_COM_MAP(FakeWalker)
    COM_INTERFACE_ENTRY(IEnumVARIANT)
    END_COM_MAP()
    std::vector<CComVariant> m_elements;
    size_t m_pos = 0;
    // Hands out copies from the current position. With three elements and celt 2, the first call
    // gives two and S_OK, the second gives one and S_FALSE. pFetched may be null.
    STDMETHODIMP Next(ULONG celt, VARIANT* rgVar, ULONG* pFetched) override {
        ULONG n = 0;
        while (n < celt && m_pos < m_elements.size()) {
            VariantInit(&rgVar[n]);
            VariantCopy(&rgVar[n], &m_elements[m_pos++]);
            ++n;
        }
        if (pFetched) *pFetched = n;
        return n == celt ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG celt) override {
        // Clamped so that m_pos cannot pass the end: at 1 of 3, skipping 5 stops at 3, and Next
        // then finds nothing.
        m_pos = std::min(m_elements.size(), m_pos + celt);
        return S_OK;
    }
    STDMETHODIMP Reset() override {
        m_pos = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumVARIANT**) override { return E_NOTIMPL; }
};

class FakeItem;

class ATL_NO_VTABLE FakeProperties : public CComObjectRootEx<CComMultiThreadModel>,
                                     public NoDispatch<IKProperties> {
public:
    BEGIN_COM_MAP(FakeProperties)
    COM_INTERFACE_ENTRY(IKProperties)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    STDMETHODIMP get_Property(BSTR name, BSTR ns, VARIANT* p) override {
        std::lock_guard lock(m_mutex);
        VariantInit(p);
        // A missing property is no error: it reads as VT_EMPTY with S_OK, just like a stored empty
        // value. HasProperty tells the two apart.
        if (Entry* e = Find(name, ns)) return VariantCopy(p, &e->value);
        return S_OK;
    }
    STDMETHODIMP put_Property(BSTR name, BSTR ns, VARIANT v) override {
        std::lock_guard lock(m_mutex);
        // An existing entry keeps its place in the list and only its value changes; a new one goes
        // to the end.
        if (Entry* e = Find(name, ns)) {
            e->value = v;
        } else {
            m_entries.push_back({Str(name), Str(ns), CComVariant(v)});
        }
        return S_OK;
    }
    STDMETHODIMP get__NewEnum(IUnknown** pp) override {
        CComObject<FakeWalker>* walker = nullptr;
        CComObject<FakeWalker>::CreateInstance(&walker);
        // CreateInstance returns an object with no references yet. This takes the first, so the
        // walker lives through the filling and is destroyed if the QueryInterface at the end
        // fails.
        CComPtr<IEnumVARIANT> keep(walker);
        // Held while all entries are copied, so the walker shows the bag at one moment and needs
        // no lock on it afterwards.
        std::lock_guard lock(m_mutex);
        for (const Entry& e : m_entries) {
            CComObject<FakeProperty>* property = nullptr;
            CComObject<FakeProperty>::CreateInstance(&property);
            property->m_entry = e;
            // The variant adds the property's first reference, which makes the walker its owner.
            walker->m_elements.emplace_back(static_cast<IDispatch*>(property));
        }
        return keep->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(pp));
    }
    STDMETHODIMP get_Count(LONG* p) override {
        std::lock_guard lock(m_mutex);
        *p = static_cast<LONG>(m_entries.size());
        return S_OK;
    }
    // The value comes first here but last in put_Property. That method takes the lock, so locking
    // here as well would deadlock.
    STDMETHODIMP Add(VARIANT v, BSTR name, BSTR ns) override { return put_Property(name, ns, v); }
    STDMETHODIMP Remove(BSTR name, BSTR ns) override {
        std::lock_guard lock(m_mutex);
        // Removing a property that is not there changes nothing and still succeeds.
        std::erase_if(m_entries,
                      [&](const Entry& e) { return e.name == Str(name) && e.ns == Str(ns); });
        return S_OK;
    }
    STDMETHODIMP Clear() override {
        std::lock_guard lock(m_mutex);
        m_entries.clear();
        return S_OK;
    }
    STDMETHODIMP HasProperty(BSTR name, BSTR ns, VARIANT_BOOL* p) override {
        std::lock_guard lock(m_mutex);
        *p = Find(name, ns) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    // Copy and Assign serve FakeItem::Clone. Each locks only its own bag and Copy has returned
    // before Assign starts, so two bags are never locked at once.
    std::vector<Entry> Copy() {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }
    void Assign(std::vector<Entry> entries) {
        std::lock_guard lock(m_mutex);
        m_entries = std::move(entries);
    }

private:
    // Null and empty BSTRs become the same string, so either finds the same entry.
    static std::wstring Str(BSTR s) {
        return s ? std::wstring(s, SysStringLen(s)) : std::wstring();
    }
    // The caller must hold m_mutex and finish with the pointer before releasing it, as a later
    // insertion or removal may move the entries. Names are compared with their case.
    Entry* Find(BSTR name, BSTR ns) {
        for (Entry& e : m_entries)
            if (e.name == Str(name) && e.ns == Str(ns)) return &e;
        return nullptr;
    }
    std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

class ATL_NO_VTABLE FakeItem : public CComObjectRootEx<CComMultiThreadModel>,
                               public NoDispatch<IKItem> {
public:
    BEGIN_COM_MAP(FakeItem)
    COM_INTERFACE_ENTRY(IKItem)
    COM_INTERFACE_ENTRY(IKSerializable)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    HRESULT FinalConstruct() {
        CComObject<FakeProperties>* properties = nullptr;
        HRESULT hr = CComObject<FakeProperties>::CreateInstance(&properties);
        if (FAILED(hr)) return hr;
        // Both members point to the same bag: m_properties owns it, while the raw m_pProperties
        // reaches Copy and Assign, which IKProperties does not have.
        m_properties = properties;
        m_pProperties = properties;
        GUID guid;
        CoCreateGuid(&guid);
        wchar_t text[64];
        // A new item starts with a GUID of its own until put_GUID replaces it. The braced text
        // takes 39 characters with its terminator, so 64 is enough.
        StringFromGUID2(guid, text, 64);
        m_guid = text;
        return S_OK;
    }
    STDMETHODIMP Dump(VARIANT, BSTR* p) override {
        *p = SysAllocString(L"item");
        return S_OK;
    }
    STDMETHODIMP get_GUID(BSTR* p) override {
        std::lock_guard lock(m_mutex);
        *p = SysAllocString(m_guid.c_str());
        return S_OK;
    }
    STDMETHODIMP put_GUID(BSTR v) override {
        std::lock_guard lock(m_mutex);
        // Assigning a null pointer to a std::wstring is undefined, so null clears the GUID
        // instead.
        m_guid = v ? v : L"";
        return S_OK;
    }
    STDMETHODIMP get_SchemaType(BSTR* p) override {
        std::lock_guard lock(m_mutex);
        *p = SysAllocString(m_schema.c_str());
        return S_OK;
    }
    STDMETHODIMP put_SchemaType(BSTR v) override {
        std::lock_guard lock(m_mutex);
        m_schema = v ? v : L"";
        return S_OK;
    }
    // The caller gets the item's own bag, not a copy, so what it writes there changes the item.
    // The pointer is set once in FinalConstruct, hence no lock.
    STDMETHODIMP get_Properties(IKProperties** pp) override { return m_properties.CopyTo(pp); }
    STDMETHODIMP Clone(VARIANT, IKItem** pp) override {
        CComObject<FakeItem>* clone = nullptr;
        HRESULT hr = CComObject<FakeItem>::CreateInstance(&clone);
        if (FAILED(hr)) return hr;
        CComPtr<IKItem> keep(clone);
        {
            // Only this item needs locking, since nobody else knows the clone yet. The clone gives
            // up its fresh GUID for this item's.
            std::lock_guard lock(m_mutex);
            clone->m_guid = m_guid;
            clone->m_schema = m_schema;
        }
        // The clone gets its own entries, so later changes to either bag stay there, but an object
        // held as a value is shared by both.
        clone->m_pProperties->Assign(m_pProperties->Copy());
        *pp = keep.Detach();
        return S_OK;
    }
    STDMETHODIMP get_Modified(VARIANT_BOOL* p) override {
        *p = VARIANT_FALSE;
        return S_OK;
    }
    // Accepted and dropped: get_Modified answers VARIANT_FALSE whatever was put.
    STDMETHODIMP put_Modified(VARIANT_BOOL) override { return S_OK; }

private:
    std::mutex m_mutex;
    std::wstring m_guid, m_schema;
    CComPtr<IKProperties> m_properties;
    FakeProperties* m_pProperties = nullptr;
};

class ATL_NO_VTABLE FakeEnum : public CComObjectRootEx<CComMultiThreadModel>,
                               public NoDispatch<IKEnum> {
public:
    BEGIN_COM_MAP(FakeEnum)
    COM_INTERFACE_ENTRY(IKEnum)
    COM_INTERFACE_ENTRY(IKSerializable)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    STDMETHODIMP Dump(VARIANT, BSTR* p) override {
        *p = SysAllocString(L"enum");
        return S_OK;
    }
    STDMETHODIMP get_Item(VARIANT index, VARIANT* p) override {
        std::lock_guard lock(m_mutex);
        VariantInit(p);
        LONG i = -1;
        if (!IndexOf(index, i)) return E_INVALIDARG;
        return VariantCopy(p, &m_items[static_cast<size_t>(i)].second);
    }
    STDMETHODIMP put_Item(VARIANT index, VARIANT v) override {
        std::lock_guard lock(m_mutex);
        LONG i = -1;
        if (!IndexOf(index, i)) return E_INVALIDARG;
        m_items[static_cast<size_t>(i)].second = v;
        return S_OK;
    }
    STDMETHODIMP Add(VARIANT item, VARIANT key) override {
        std::lock_guard lock(m_mutex);
        // Only a string serves as a key; anything else, such as an omitted argument, is stored as
        // an empty one. Duplicate keys are accepted, and a lookup finds the first.
        m_items.emplace_back(key.vt == VT_BSTR && key.bstrVal ? key.bstrVal : L"",
                             CComVariant(item));
        return S_OK;
    }
    STDMETHODIMP Remove(VARIANT index) override {
        std::lock_guard lock(m_mutex);
        LONG i = -1;
        // An unknown key is nothing to remove and succeeds, while a position out of range is an
        // error.
        if (!IndexOf(index, i)) return index.vt == VT_BSTR ? S_OK : E_INVALIDARG;
        m_items.erase(m_items.begin() + i);
        return S_OK;
    }
    STDMETHODIMP get_Count(LONG* p) override {
        std::lock_guard lock(m_mutex);
        *p = static_cast<LONG>(m_items.size());
        return S_OK;
    }
    STDMETHODIMP Clear() override {
        std::lock_guard lock(m_mutex);
        m_items.clear();
        return S_OK;
    }
    STDMETHODIMP Append(IKEnum* other) override {
        LONG n = 0;
        other->get_Count(&n);
        // No lock is held here, since get_Item and Add take their own. The count is read once, so
        // a list of two appended to itself ends with four elements.
        for (LONG i = 0; i < n; ++i) {
            CComVariant index(static_cast<int>(i), VT_INT), element, missing;
            other->get_Item(index, &element);
            // This is how Automation marks an omitted optional argument; Add then stores an empty
            // key, so the other list's keys are not carried over.
            missing.vt = VT_ERROR;
            missing.scode = DISP_E_PARAMNOTFOUND;
            Add(element, missing);
        }
        return S_OK;
    }
    STDMETHODIMP Find(BSTR, BSTR, VARIANT, IKItem**) override { return E_NOTIMPL; }
    STDMETHODIMP FindAll(BSTR, BSTR, VARIANT, IKEnum**) override { return E_NOTIMPL; }

private:
    // Turns a key or a position into a valid index; the caller must hold m_mutex. A string is
    // always taken as a key, even if it looks like a number.
    bool IndexOf(const VARIANT& index, LONG& i) {
        if (index.vt == VT_BSTR) {
            for (size_t k = 0; k < m_items.size(); ++k)
                if (m_items[k].first == (index.bstrVal ? index.bstrVal : L"")) {
                    i = static_cast<LONG>(k);
                    return true;
                }
            return false;
        }
        CComVariant n;
        // Accepts whatever converts to a 32-bit integer, including the VT_INT that Append passes.
        // With three elements 2 is valid, while 3 and -1 are refused.
        if (FAILED(VariantChangeType(&n, &index, 0, VT_I4))) return false;
        i = n.lVal;
        return i >= 0 && i < static_cast<LONG>(m_items.size());
    }
    std::mutex m_mutex;
    std::vector<std::pair<std::wstring, CComVariant>> m_items;
};

template <class T>
class ATL_NO_VTABLE FakeFactory : public CComObjectRootEx<CComMultiThreadModel>,
                                  public IClassFactory {
public:
    BEGIN_COM_MAP(FakeFactory)
    COM_INTERFACE_ENTRY(IClassFactory)
    END_COM_MAP()
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer) return CLASS_E_NOAGGREGATION;
        CComObject<T>* object = nullptr;
        HRESULT hr = CComObject<T>::CreateInstance(&object);
        if (FAILED(hr)) return hr;
        // Holds the first reference, so an object that lacks the requested interface is destroyed
        // on return; on success the caller has a reference of its own.
        CComPtr<IUnknown> keep(object->GetUnknown());
        return keep->QueryInterface(riid, ppv);
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

template <class T>
DWORD RegisterFake(const CLSID& clsid) {
    CComObject<FakeFactory<T>>* factory = nullptr;
    CComObject<FakeFactory<T>>::CreateInstance(&factory);
    CComPtr<IUnknown> keep(factory->GetUnknown());
    DWORD cookie = 0;
    // The class table keeps its own reference to the factory, so the local one may go.
    // REGCLS_MULTIPLEUSE lets one registration serve any number of creations.
    EXPECT_EQ(S_OK, CoRegisterClassObject(clsid, keep, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                          &cookie));
    return cookie;
}

}  // namespace

ItemLibrary::ItemLibrary() {
    std::string module = testsupport::ModulePath("KItems");
    if (GetFileAttributesW(platform::FromUtf8(module).c_str()) != INVALID_FILE_ATTRIBUTES) {
        EXPECT_EQ(S_OK, testsupport::RegisterModule(module));
        m_bModule = true;
        // Both cookies stay 0 on this path, which is how the destructor knows there is nothing to
        // revoke.
        return;
    }
    m_itemCookie = RegisterFake<FakeItem>(CLSID_KItem);
    m_enumCookie = RegisterFake<FakeEnum>(CLSID_KEnum);
}

ItemLibrary::~ItemLibrary() {
    if (m_itemCookie) CoRevokeClassObject(m_itemCookie);
    if (m_enumCookie) CoRevokeClassObject(m_enumCookie);
}

}  // namespace ktransfertest
