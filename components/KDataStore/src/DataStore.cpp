// The data-store object: the arguments of each call checked and converted, the engine
// called without any lock of this object held, and its answers turned into new items.
#include "DataStore.h"

#include <optional>

#include "DataStoreInfo.h"
#include "DataStoreSchema.h"
#include "DataStoreTransaction.h"
#include "ItemConversion.h"
#include "engine/Guid.h"

namespace {

// CComCoClass has an Error of its own.
using StoreError = kdatastore::Error;
using kdatastore::Record;
using kdatastore::Store;
using kdsmodule::ItemMaker;
using kdsmodule::RequirePointer;

// A VARIANT argument without VT_BYREF|VT_VARIANT around it.
const VARIANT& Direct(const VARIANT& argument) {
    // Steps through references to variants, as script callers pass them, until the variant that
    // holds the value itself. A null pvarVal ends the walk, so such an argument stays
    // VT_BYREF|VT_VARIANT and TextArgument refuses it as a type mismatch. The result points into
    // the caller's argument and lasts no longer than it.
    const VARIANT* v = &argument;
    while (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal) v = v->pvarVal;
    return *v;
}

// VT_ERROR with DISP_E_PARAMNOTFOUND is how Automation marks an omitted optional argument; any
// other error code is a value of the wrong type. VT_NULL does not count as missing.
bool IsMissing(const VARIANT& argument) {
    const VARIANT& v = Direct(argument);
    return v.vt == VT_EMPTY || (v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND);
}

// Nothing for a missing argument, else the text of a VT_BSTR one.
std::optional<std::wstring> TextArgument(const VARIANT& argument, const wchar_t* name) {
    // Missing and empty are kept apart for Open, where the first means the default store and the
    // second is an error; Query folds both into empty text.
    if (IsMissing(argument)) return std::nullopt;
    const VARIANT& v = Direct(argument);
    BSTR text = nullptr;
    if (v.vt == VT_BSTR)
        text = v.bstrVal;
    else if (v.vt == (VT_BYREF | VT_BSTR) && v.pbstrVal)
        text = *v.pbstrVal;
    else
        throw StoreError(DISP_E_TYPEMISMATCH, std::wstring(L"the parameter ") + name +
                                                  L" must be missing or a string (VT_BSTR)");
    // A null BSTR is by COM convention an empty string, so it comes back as empty text and not as
    // missing.
    return text ? std::wstring(text, SysStringLen(text)) : std::wstring();
}

// 0 for a missing argument, else the value of an integer one.
LONG FlagsArgument(const VARIANT& argument) {
    if (IsMissing(argument)) return 0;
    const VARIANT& v = Direct(argument);
    VARTYPE vt = v.vt & ~VT_BYREF;
    // Tested before the conversion, because VariantChangeType alone would also take the text "1"
    // or a double and round it.
    if (!kdatastore::IsIntegerType(vt))
        throw StoreError(DISP_E_TYPEMISMATCH, L"the flags must be missing or an integer");
    VARIANT flags;
    VariantInit(&flags);
    // The conversion also reads through VT_BYREF. A value beyond the signed 32-bit range, such as
    // 4294967295 in a VT_UI4, fails here with an overflow error instead of turning into other flag
    // bits.
    kdsmodule::ThrowIfFailed(VariantChangeType(&flags, &v, 0, VT_I4), L"reading the flags");
    return flags.lVal;
}

// Whether the record's own GUID text names guid (in any accepted form).
bool HasGuid(const Record& record, const std::wstring& guid) {
    // Only the record's text is brought to the canonical form, so guid must already be in it, as
    // the engine's answer to Add is expected to be. A text with no canonical form gives false.
    auto given = kdatastore::CanonicalGuid(record.guid);
    return given && *given == guid;
}

}  // namespace

std::shared_ptr<Store> CKDataStore::OpenStore() {
    // The copied pointer keeps the store alive for the whole call, even when another thread's Open
    // replaces m_store in the meantime.
    std::shared_ptr<Store> store;
    {
        CComObjectLockT<CComMultiThreadModel> hold(this);
        store = m_store;
    }
    if (!store) throw StoreError(KDS_E_NOTOPEN, L"the data store has not been opened");
    return store;
}

std::shared_ptr<const ItemMaker> CKDataStore::Maker() {
    {
        CComObjectLockT<CComMultiThreadModel> hold(this);
        if (m_maker) return m_maker;
    }
    // Made unlocked: two threads may both make one, and the first kept wins.
    auto maker = std::make_shared<const ItemMaker>();
    // The second look at m_maker is needed because another thread may have set it since the first
    // one. The loser's maker is dropped, and both threads return the same one.
    CComObjectLockT<CComMultiThreadModel> hold(this);
    if (!m_maker) m_maker = std::move(maker);
    return m_maker;
}

// The arguments are checked and the new store is built before m_store is touched, so a failing
// Open leaves the object on the store it had. The maker is kept, since it does not depend on a
// store.
STDMETHODIMP CKDataStore::Open(VARIANT vPath, VARIANT vMode, VARIANT vOptions) {
    KDS_BEGIN
    std::optional<std::wstring> folder = TextArgument(vPath, L"vPath");
    if (folder && folder->empty())
        throw StoreError(E_INVALIDARG,
                         L"an empty folder path names no store; leave it out for the "
                         L"default store");
    if (!IsMissing(vMode) || !IsMissing(vOptions))
        throw StoreError(E_INVALIDARG, L"the data store takes no open mode and no options");
    // The engine takes empty text for the default store, which is why an empty path from the
    // caller had to be refused above.
    auto store = std::make_shared<Store>(folder.value_or(std::wstring()));
    CComObjectLockT<CComMultiThreadModel> hold(this);
    m_store = std::move(store);
    KDS_END(CLSID_KDataStore, IID_IKDataStore)
}

STDMETHODIMP CKDataStore::Add(IKItem* piItem, VARIANT vFlags, IKItem** ppiStored) {
    KDS_BEGIN
    if (ppiStored) *ppiStored = nullptr;
    RequirePointer(piItem, L"piItem");
    // The arguments are judged before OpenStore, so a wrong flag type is reported as such even on
    // an object that was not opened.
    LONG flags = FlagsArgument(vFlags);
    auto store = OpenStore();
    Record record = kdsmodule::RecordFromItem(piItem);
    // Reached before the write, so that a missing item library cannot fail the call after
    // the record is stored.
    auto maker = Maker();
    Record stored = store->Add(record, flags);
    // A caller's GUID that differs from the stored one in spelling alone leaves the item
    // untouched; put_GUID runs when the item had no usable GUID or another one.
    if (!HasGuid(record, stored.guid)) {
        // The store gave the GUID (or took it from the GUID property): the caller's item
        // is known by it from now on.
        BSTR guid = SysAllocStringLen(stored.guid.data(), static_cast<UINT>(stored.guid.size()));
        if (!guid) throw std::bad_alloc();
        HRESULT hr = piItem->put_GUID(guid);
        // Freed before the result is judged, because ThrowIfFailed leaves the method by an
        // exception.
        SysFreeString(guid);
        kdsmodule::ThrowIfFailed(hr, L"giving the item its GUID");
    }
    if (ppiStored) *ppiStored = maker->Item(stored).Detach();
    KDS_END(CLSID_KDataStore, IID_IKDataStore)
}

STDMETHODIMP CKDataStore::Update(IKItem* piItem, VARIANT vFlags, IKItem** ppiStored) {
    KDS_BEGIN
    if (ppiStored) *ppiStored = nullptr;
    RequirePointer(piItem, L"piItem");
    LONG flags = FlagsArgument(vFlags);
    auto store = OpenStore();
    Record record = kdsmodule::RecordFromItem(piItem);
    // Fetched before the write for the same reason as in Add. Unlike Add, nothing is written back
    // to the caller's item here.
    auto maker = Maker();
    Record stored = store->Update(record, flags);
    if (ppiStored) *ppiStored = maker->Item(stored).Detach();
    KDS_END(CLSID_KDataStore, IID_IKDataStore)
}

STDMETHODIMP CKDataStore::Delete(IUnknown* punkItems) {
    KDS_BEGIN
    RequirePointer(punkItems, L"punkItems");
    auto store = OpenStore();
    CComPtr<IKEnum> items;
    // The enumeration is tried first, and an object without IKEnum is then taken for a single
    // item.
    if (SUCCEEDED(punkItems->QueryInterface(IID_IKEnum, reinterpret_cast<void**>(&items)))) {
        LONG count = 0;
        kdsmodule::ThrowIfFailed(items->get_Count(&count), L"counting the items to delete");
        std::vector<std::wstring> guids;
        // A negative count is taken as 0: cast to size_t, -1 would make reserve raise
        // std::length_error, which KDS_END does not catch.
        guids.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
        for (LONG i = 0; i < count; ++i) {
            VARIANT index;
            // Indexes are zero-based. The variant holds a plain integer, so it needs no clearing.
            index.vt = VT_INT;
            index.intVal = i;
            CComVariant element;
            kdsmodule::ThrowIfFailed(items->get_Item(index, &element),
                                     L"reading an item to delete");
            CComPtr<IKItem> item;
            // VT_DISPATCH may be read through punkVal, since IDispatch derives from IUnknown and
            // both pointers share the same place in the union.
            if ((element.vt != VT_UNKNOWN && element.vt != VT_DISPATCH) || !element.punkVal ||
                FAILED(
                    element.punkVal->QueryInterface(IID_IKItem, reinterpret_cast<void**>(&item))))
                throw StoreError(E_INVALIDARG, L"the element " + std::to_wstring(i) +
                                                   L" of the enumeration to delete is no item");
            guids.push_back(kdsmodule::GuidOfItem(item));
        }
        // The engine is called once, after every GUID was read: if the third of five elements is
        // no item, the call fails with none deleted.
        store->Delete(guids);
        return S_OK;
    }
    CComPtr<IKItem> item;
    if (FAILED(punkItems->QueryInterface(IID_IKItem, reinterpret_cast<void**>(&item))))
        throw StoreError(E_INVALIDARG, L"Delete takes an item or an enumeration of items");
    store->Delete(kdsmodule::GuidOfItem(item));
    KDS_END(CLSID_KDataStore, IID_IKDataStore)
}

STDMETHODIMP CKDataStore::Query(BSTR bstrSelector, VARIANT vFilter, VARIANT vOrder,
                                IKEnum** ppiResult) {
    KDS_BEGIN
    RequirePointer(ppiResult, L"ppiResult");
    *ppiResult = nullptr;
    // A null selector becomes empty text and is left to the engine to judge.
    std::wstring selector =
        bstrSelector ? std::wstring(bstrSelector, SysStringLen(bstrSelector)) : std::wstring();
    std::wstring filter = TextArgument(vFilter, L"vFilter").value_or(std::wstring());
    std::wstring order = TextArgument(vOrder, L"vOrder").value_or(std::wstring());
    auto store = OpenStore();
    // The matches are all turned into new items before the result is handed over, so a failure
    // halfway leaves the caller's pointer null.
    auto maker = Maker();
    *ppiResult = maker->Enum(store->Query(selector, filter, order)).Detach();
    KDS_END(CLSID_KDataStore, IID_IKDataStore)
}

STDMETHODIMP CKDataStore::get_Info(IKDataStoreInfo** ppiInfo) {
    KDS_BEGIN
    RequirePointer(ppiInfo, L"ppiInfo");
    *ppiInfo = nullptr;
    *ppiInfo = CKDataStoreInfo::Create(OpenStore()).Detach();
    KDS_END(CLSID_KDataStore, IID_IKDataStore)
}

STDMETHODIMP CKDataStore::get_Schema(IKDataStoreSchema** ppiSchema) {
    KDS_BEGIN
    RequirePointer(ppiSchema, L"ppiSchema");
    *ppiSchema = nullptr;
    *ppiSchema = CKDataStoreSchema::Create(OpenStore()).Detach();
    KDS_END(CLSID_KDataStore, IID_IKDataStore)
}

// The object is bound to the store open at this moment. A transaction begun before a second Open
// must be ended through an object fetched before it, as this method then reaches the new store.
STDMETHODIMP CKDataStore::get_Transaction(IKDataStoreTransaction** ppiTransaction) {
    KDS_BEGIN
    RequirePointer(ppiTransaction, L"ppiTransaction");
    *ppiTransaction = nullptr;
    *ppiTransaction = CKDataStoreTransaction::Create(OpenStore()).Detach();
    KDS_END(CLSID_KDataStore, IID_IKDataStore)
}
