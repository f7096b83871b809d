// Conversion of items and VARIANTs to records and values and back. Items of the item
// library are read and filled in bulk through its private IKItemBulk, which costs no
// object per property; any other item is read through its property enumerator, so that
// every property is seen whatever its name. Both roads give the same record and the same
// item. New items come straight from the item library's class factories, since a query
// may make thousands of them.
#include "ItemConversion.h"

#include <cstring>
#include <exception>

#include "ComBoundary.h"
#include "KItemsBulk.h"
#include "KNamespaces.h"
#include "platform/Com.h"

namespace kdsmodule {
namespace {

using kdatastore::Error;
using kdatastore::Record;
using kdatastore::Value;

std::wstring TextOf(BSTR text) {
    // The length comes from the BSTR itself, so zero characters inside the text are kept; a null
    // BSTR reads as empty text.
    return text ? std::wstring(text, SysStringLen(text)) : std::wstring();
}

// Owns a BSTR for the length of a call.
class Bstr {
public:
    Bstr() = default;
    // SysAllocStringLen gives a non-null BSTR even for empty text, so null here means that memory
    // ran out.
    explicit Bstr(const std::wstring& text)
        : m_text(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {
        if (!m_text) throw std::bad_alloc();
    }
    ~Bstr() { SysFreeString(m_text); }
    // A copy would free the same BSTR twice.
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    // For out parameters. The old text is not freed, so it must be used on an object that is still
    // empty, as every caller here does.
    BSTR* operator&() { return &m_text; }
    // Lends the BSTR for an in parameter; it stays owned by this object.
    operator BSTR() const { return m_text; }
    std::wstring Text() const { return TextOf(m_text); }

private:
    BSTR m_text = nullptr;
};

// Owns a VARIANT for the length of a call.
struct Variant : VARIANT {
    // The struct must add no data members: RecordFromItem hands an array of these to
    // IEnumVARIANT::Next as an array of VARIANT, which works only while both have the same size.
    Variant() { VariantInit(this); }
    ~Variant() { VariantClear(this); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
};

[[noreturn]] void Unkept(VARTYPE vt) {
    // AddProperty recognizes this very code to tell a value of an unkept type from other failures,
    // so the two must change together.
    throw Error(DISP_E_BADVARTYPE,
                L"the store keeps no values of VARTYPE " + std::to_wstring(vt) +
                    (vt == VT_UNKNOWN || vt == VT_DISPATCH ? L" (objects)" : L""));
}

// The elements of a one-dimensional array of T, read with read(element).
template <class T, class Out, class Read>
Out ArrayElements(SAFEARRAY* array, VARTYPE vt, Read read) {
    Out out;
    // A null array counts as an empty one, while more than one dimension is refused like an unkept
    // type. T must be the element type that vt names, since the data is read as T without a
    // further check.
    if (!array) return out;
    if (SafeArrayGetDim(array) != 1) Unkept(vt);
    LONG lower = 0, upper = -1;
    ThrowIfFailed(SafeArrayGetLBound(array, 1, &lower), L"reading an array's bounds");
    ThrowIfFailed(SafeArrayGetUBound(array, 1, &upper), L"reading an array's bounds");
    void* data = nullptr;
    ThrowIfFailed(SafeArrayAccessData(array, &data), L"reading an array");
    const T* elements = static_cast<const T*>(data);
    // The data pointer stands at the first element whatever the lower bound is, so the loop counts
    // from 0: bounds 1 to 3 read elements[0] to elements[2], and an empty array with bounds 0 and
    // -1 reads none.
    for (LONG i = 0; i <= upper - lower; ++i) out.push_back(read(elements[i]));
    SafeArrayUnaccessData(array);
    return out;
}

template <class T, class Elements, class Write>
SAFEARRAY* MakeArray(VARTYPE vt, const Elements& elements, Write write) {
    // The new array's elements start out zeroed, which lets a half-filled string array be
    // destroyed below. The caller owns the result.
    SAFEARRAY* array = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(elements.size()));
    if (!array) throw std::bad_alloc();
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data))) {
        SafeArrayDestroy(array);
        throw std::bad_alloc();
    }
    T* out = static_cast<T*>(data);
    bool failed = false;
    // write reports failure by returning false and must not throw, or the array would stay locked
    // and allocated. The loop stops at the first failure.
    for (std::size_t i = 0; i < elements.size() && !failed; ++i)
        failed = !write(elements[i], out[i]);
    // Unlocked before any destroying, because SafeArrayDestroy refuses an array whose data is
    // still being accessed. If the third of five strings failed, destroying frees the first two
    // and passes over the null ones.
    SafeArrayUnaccessData(array);
    if (failed) {
        SafeArrayDestroy(array);
        throw std::bad_alloc();
    }
    return array;
}

}  // namespace

Value ValueFromVariant(const VARIANT& given) {
    // value points either at the caller's variant or at the local copy, and no caller's data is
    // changed. The VARTYPE is kept exactly, so VT_I4 and VT_INT stay different although both hold
    // 32 bits, and VariantFromValue can give back the same type.
    const VARIANT* value = &given;
    Variant direct;
    if (given.vt & VT_BYREF) {
        // Makes a full copy of what the reference points to; direct lives to the end of the
        // function, so value stays valid through the switch.
        ThrowIfFailed(VariantCopyInd(&direct, &given), L"reading a value by reference");
        value = &direct;
    }
    switch (value->vt) {
        case VT_EMPTY:
            return Value();
        case VT_BOOL:
            // Any boolVal other than 0 counts as true, so a caller's 1 reads like the standard -1.
            return Value::Bool(value->boolVal != VARIANT_FALSE);
        case VT_I1:
            return Value::I1(value->cVal);
        case VT_I2:
            return Value::I2(value->iVal);
        case VT_I4:
            return Value::I4(value->lVal);
        case VT_INT:
            return Value::Int(value->intVal);
        case VT_I8:
            return Value::I8(value->llVal);
        case VT_UI1:
            return Value::UI1(value->bVal);
        case VT_UI2:
            return Value::UI2(value->uiVal);
        case VT_UI4:
            return Value::UI4(value->ulVal);
        case VT_UINT:
            return Value::UInt(value->uintVal);
        case VT_UI8:
            return Value::UI8(value->ullVal);
        case VT_R4:
            return Value::R4(value->fltVal);
        case VT_R8:
            return Value::R8(value->dblVal);
        case VT_DATE:
            return Value::Date(value->date);
        case VT_BSTR:
            return Value::String(TextOf(value->bstrVal));
        // Of arrays, those of strings and those of VT_I4 are kept; another kind, such as
        // VT_ARRAY|VT_UI1, ends in the default case, as VT_NULL does.
        case VT_ARRAY | VT_BSTR:
            return Value::Strings(ArrayElements<BSTR, kdatastore::StringArray>(
                value->parray, value->vt, [](BSTR element) { return TextOf(element); }));
        case VT_ARRAY | VT_I4:
            return Value::I4s(ArrayElements<LONG, kdatastore::I4Array>(
                value->parray, value->vt, [](LONG element) { return std::int32_t(element); }));
        default:
            Unkept(value->vt);
    }
}

void VariantFromValue(const Value& value, VARIANT* out) {
    // out is treated as raw memory: what it held is not freed, so it must be new or already
    // cleared.
    VariantInit(out);
    // Clears the value part of the union, so that a narrow type such as VT_UI1 leaves no stray
    // bytes beside it.
    out->llVal = 0;
    VARTYPE vt = value.Type();
    switch (vt) {
        case VT_EMPTY:
            break;
        case VT_BOOL:
            out->boolVal = value.AsBool() ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        case VT_I1:
            out->cVal = static_cast<CHAR>(value.AsInteger());
            break;
        case VT_I2:
            out->iVal = static_cast<SHORT>(value.AsInteger());
            break;
        case VT_I4:
            out->lVal = static_cast<LONG>(value.AsInteger());
            break;
        case VT_INT:
            out->intVal = static_cast<INT>(value.AsInteger());
            break;
        case VT_I8:
            out->llVal = value.AsInteger();
            break;
        case VT_UI1:
            out->bVal = static_cast<BYTE>(value.AsInteger());
            break;
        case VT_UI2:
            out->uiVal = static_cast<USHORT>(value.AsInteger());
            break;
        case VT_UI4:
            out->ulVal = static_cast<ULONG>(value.AsInteger());
            break;
        case VT_UINT:
            out->uintVal = static_cast<UINT>(value.AsInteger());
            break;
        case VT_UI8:
            out->ullVal = static_cast<ULONGLONG>(value.AsInteger());
            break;
        case VT_R4:
            out->fltVal = static_cast<FLOAT>(value.AsDouble());
            break;
        case VT_R8:
            out->dblVal = value.AsDouble();
            break;
        case VT_DATE:
            out->date = value.AsDouble();
            break;
        case VT_BSTR: {
            const std::wstring& text = value.AsString();
            out->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
            if (!out->bstrVal) throw std::bad_alloc();
            break;
        }
        case VT_ARRAY | VT_BSTR:
            out->parray = MakeArray<BSTR>(
                VT_BSTR, value.AsStrings(), [](const std::wstring& text, BSTR& element) {
                    // Reports a failed allocation by its result, as MakeArray requires, and leaves
                    // the cleaning up to it.
                    element = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
                    return element != nullptr;
                });
            break;
        case VT_ARRAY | VT_I4:
            out->parray = MakeArray<LONG>(VT_I4, value.AsI4s(), [](std::int32_t n, LONG& element) {
                element = n;
                return true;
            });
            break;
        default:
            Unkept(vt);
    }
    // Set last on purpose: when a conversion above throws, out is still VT_EMPTY, and the
    // VariantClear run by Variant or FillValues does not follow a pointer that was not set.
    out->vt = vt;
}

std::wstring GuidOfItem(IKItem* piItem) {
    Bstr guid;
    // The text is returned as the item gives it, without bringing it to a canonical form.
    ThrowIfFailed(piItem->get_GUID(&guid), L"reading an item's GUID");
    return guid.Text();
}

namespace {

// One property of an item into the record, unless it is never stored.
void AddProperty(Record& record, std::wstring_view name, std::wstring_view ns, const VARIANT& value,
                 UnkeptValues unkept) {
    // Never stored, so never converted: such properties may hold anything.
    if (ns == DATASTORE_NOSTORE_NS) return;
    try {
        // Both roads end here, the bulk reader and the property enumerator, so the rules on what
        // is stored hold alike for either.
        record.Set(name, ns, ValueFromVariant(value));
    } catch (const Error& e) {
        // For a type test it matters that the property is present, not what it holds, so true
        // stands in for a value that cannot be converted. Other errors still fail the call.
        if (e.Code() == DISP_E_BADVARTYPE && unkept == UnkeptValues::CountAsCarried) {
            record.Set(name, ns, Value::Bool(true));
            return;
        }
        // The error code is kept and the property is named, since the inner message tells the
        // VARTYPE alone. Failures other than Error, such as bad_alloc, pass through unchanged.
        throw Error(e.Code(), L"the property \"" + std::wstring(name) + L"\" (" + std::wstring(ns) +
                                  L") cannot be stored: " + e.Message());
    }
}

// The property an element of an item's property enumerator holds, into the record.
void AddEnumeratedProperty(Record& record, const VARIANT& element, UnkeptValues unkept) {
    // Anything but an object fails the whole conversion rather than being skipped, so that no
    // record lacks a property without notice.
    if ((element.vt != VT_UNKNOWN && element.vt != VT_DISPATCH) || !element.punkVal)
        throw Error(E_UNEXPECTED, L"an item's property enumerator gave no property object");
    CComPtr<IKProperty> property;
    ThrowIfFailed(
        element.punkVal->QueryInterface(IID_IKProperty, reinterpret_cast<void**>(&property)),
        L"reading an item's property");
    Bstr name, ns;
    ThrowIfFailed(property->get_Name(&name), L"reading a property's name");
    ThrowIfFailed(property->get_Namespace(&ns), L"reading a property's namespace");
    Variant value;
    ThrowIfFailed(property->get_Value(&value), L"reading a property's value");
    AddProperty(record, name.Text(), ns.Text(), value, unkept);
}

// The record as an item of the item library shows it. Runs under that item's lock, so it
// only converts what it is shown; a failure is kept and raised once the item is let go.
class RecordReader final : public IKItemBulkReader {
public:
    // Keeps a reference to the record, which must outlive the reader; it is filled in place.
    RecordReader(Record& record, UnkeptValues unkept) : m_record(record), m_unkept(unkept) {}

    HRESULT OnItem(const wchar_t* guid, ULONG guidLength, const wchar_t* schemaType,
                   ULONG schemaTypeLength) override {
        // Every exception is caught, because the caller is the item library, and an exception must
        // not pass through its code while it holds the item's lock.
        try {
            // Copied by length at once, so the record does not depend on the item's buffers after
            // the call.
            m_record.guid.assign(guid, guidLength);
            m_record.schemaType.assign(schemaType, schemaTypeLength);
            return S_OK;
        } catch (...) {
            return Keep();
        }
    }
    HRESULT OnProperty(const KItemPropertyView& property) override {
        try {
            AddProperty(m_record, std::wstring_view(property.name, property.nameLength),
                        std::wstring_view(property.ns, property.nsLength), *property.value,
                        m_unkept);
            return S_OK;
        } catch (...) {
            return Keep();
        }
    }
    // To be called after Read has returned, when the item's lock is no longer held.
    void RaiseKept() const {
        if (m_failure) std::rethrow_exception(m_failure);
    }

private:
    HRESULT Keep() {
        // current_exception gives the exception only inside a handler, so Keep may be called only
        // from a catch block. The E_FAIL returned just signals the failure; its real cause is what
        // was kept.
        m_failure = std::current_exception();
        return E_FAIL;
    }

    Record& m_record;
    UnkeptValues m_unkept;
    std::exception_ptr m_failure;
};

// Whether the item was read in bulk; false for an item that cannot be (another
// implementation's, or one whose GUID the public interface has to convert).
bool ReadInBulk(IKItem* piItem, Record& record, UnkeptValues unkept) {
    CComPtr<IKItemBulk> bulk;
    if (FAILED(piItem->QueryInterface(IID_IKItemBulk, reinterpret_cast<void**>(&bulk))) || !bulk)
        return false;
    RecordReader reader(record, unkept);
    HRESULT hr = bulk->Read(&reader);
    // Must come before hr is judged: otherwise a refused property would surface as a bare E_FAIL,
    // without its code and its name.
    reader.RaiseKept();
    ThrowIfFailed(hr, L"reading an item's properties");
    // With S_FALSE the record is still empty, so RecordFromItem can go on to fill it by the slower
    // road.
    return hr == S_OK;  // S_FALSE: the reader saw nothing
}

}  // namespace

Record RecordFromItem(IKItem* piItem, UnkeptValues unkept) {
    Record record;
    // A failure during the bulk read is raised and does not lead to the slower road; that is for
    // items that cannot be read in bulk.
    if (ReadInBulk(piItem, record, unkept)) return record;
    record.guid = GuidOfItem(piItem);
    {
        Bstr type;
        ThrowIfFailed(piItem->get_SchemaType(&type), L"reading an item's schema type");
        record.schemaType = type.Text();
    }
    CComPtr<IKProperties> properties;
    ThrowIfFailed(piItem->get_Properties(&properties), L"reading an item's properties");
    CComPtr<IUnknown> unknown;
    ThrowIfFailed(properties->get__NewEnum(&unknown), L"enumerating an item's properties");
    CComPtr<IEnumVARIANT> each;
    ThrowIfFailed(unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&each)),
                  L"enumerating an item's properties");
    // A chunk of properties per call of the enumerator, not one.
    constexpr ULONG kChunk = 16;
    // As owning variants, the elements not yet handled are released when a property in the middle
    // of a chunk raises an error.
    Variant elements[kChunk];
    for (bool more = true; more;) {
        ULONG fetched = 0;
        HRESULT hr = each->Next(kChunk, elements, &fetched);
        ThrowIfFailed(hr, L"enumerating an item's properties");
        // A short chunk or S_FALSE ends the loop. With 40 properties the calls fetch 16, 16 and 8
        // and the third is the last; with 32 a further call that fetches none may be needed to see
        // the end.
        more = hr == S_OK && fetched == kChunk;
        // The second bound keeps the loop inside the array should an enumerator claim to have
        // fetched more than it was asked for.
        for (ULONG i = 0; i < fetched && i < kChunk; ++i) {
            AddEnumeratedProperty(record, elements[i], unkept);
            // Next overwrites the elements without freeing what they hold, so each is emptied
            // before the next chunk.
            VariantClear(&elements[i]);
        }
    }
    return record;
}

ItemMaker::ItemMaker() {
    // Both class factories are looked up once and held, so making an item later costs no search
    // for its class. The constructor raises an Error when either cannot be reached, so a maker
    // that exists has both.
    ThrowIfFailed(CoGetClassObject(CLSID_KItem, CLSCTX_ALL, nullptr, IID_IClassFactory,
                                   reinterpret_cast<void**>(&m_items)),
                  L"reaching the item library (KItemsLib::KItem)");
    ThrowIfFailed(CoGetClassObject(CLSID_KEnum, CLSCTX_ALL, nullptr, IID_IClassFactory,
                                   reinterpret_cast<void**>(&m_enums)),
                  L"reaching the item library (KItemsLib::KEnum)");
}

namespace {

// The values handed to IKItemBulk::Fill, cleared whatever becomes of the call.
class FillValues {
public:
    // count must cover every later Add: the references Add returns point into the vector and would
    // dangle if it had to grow.
    explicit FillValues(std::size_t count) { m_properties.reserve(count); }
    ~FillValues() {
        // Entries whose conversion did not finish are VT_EMPTY, for which clearing does nothing.
        for (KItemPropertyIn& property : m_properties) VariantClear(&property.value);
    }
    FillValues(const FillValues&) = delete;
    FillValues& operator=(const FillValues&) = delete;

    // The value is converted into place; the texts must outlive the Fill.
    VARIANT& Add(const std::wstring& name, const std::wstring& ns) {
        KItemPropertyIn& property = m_properties.emplace_back();
        // Only the pointer and the length are kept, so the strings passed in must not be
        // temporaries.
        property.name = name.data();
        property.nameLength = static_cast<ULONG>(name.size());
        property.ns = ns.data();
        property.nsLength = static_cast<ULONG>(ns.size());
        // Done before the reference is handed out, so the destructor finds a valid variant even if
        // the caller throws before setting a value.
        VariantInit(&property.value);
        return property.value;
    }
    KItemPropertyIn* Data() { return m_properties.data(); }
    ULONG Count() const { return static_cast<ULONG>(m_properties.size()); }

private:
    std::vector<KItemPropertyIn> m_properties;
};

// Held as objects of the whole file because FillValues keeps pointers to their characters until
// the Fill is done.
const std::wstring kGuidName = METADATA_PROPERTY_GUID;
const std::wstring kMetadataNs = METADATA_NS;

}  // namespace

CComPtr<IKItem> ItemMaker::Item(const Record& record) const {
    CComPtr<IKItem> item;
    ThrowIfFailed(m_items->CreateInstance(nullptr, IID_IKItem, reinterpret_cast<void**>(&item)),
                  L"creating an item");
    CComPtr<IKItemBulk> bulk;
    if (SUCCEEDED(item->QueryInterface(IID_IKItemBulk, reinterpret_cast<void**>(&bulk))) && bulk) {
        // The GUID first, as put_GUID would set it before the properties: the item then
        // never draws one of its own.
        FillValues values(record.Properties().size() + 1);
        VARIANT& guid = values.Add(kGuidName, kMetadataNs);
        guid.bstrVal = SysAllocStringLen(record.guid.data(), static_cast<UINT>(record.guid.size()));
        if (!guid.bstrVal) throw std::bad_alloc();
        // The type is set after the allocation is known to have worked, so a failure leaves an
        // empty variant for the destructor.
        guid.vt = VT_BSTR;
        for (const auto& property : record.Properties())
            VariantFromValue(property.value, &values.Add(property.name, property.ns));
        // The values remain owned by FillValues and are cleared when it goes out of scope, whether
        // Fill succeeded or not.
        ThrowIfFailed(
            bulk->Fill(record.schemaType.data(), static_cast<ULONG>(record.schemaType.size()),
                       values.Data(), values.Count()),
            L"filling an item");
        return item;
    }
    {
        // The road for items without IKItemBulk: the same GUID, schema type and properties are set
        // through the public interface, again with the GUID first.
        Bstr guid(record.guid), type(record.schemaType);
        ThrowIfFailed(item->put_GUID(guid), L"setting an item's GUID");
        ThrowIfFailed(item->put_SchemaType(type), L"setting an item's schema type");
    }
    CComPtr<IKProperties> properties;
    ThrowIfFailed(item->get_Properties(&properties), L"reading an item's properties");
    for (const auto& property : record.Properties()) {
        Bstr name(property.name), ns(property.ns);
        // Made anew for each property, because VariantFromValue does not free what its target held
        // before.
        Variant value;
        VariantFromValue(property.value, &value);
        ThrowIfFailed(properties->put_Property(name, ns, value), L"setting an item's property");
    }
    return item;
}

CComPtr<IKEnum> ItemMaker::Enum(const std::vector<Record>& records) const {
    // Without records the enumeration is returned empty and not null, as IKDataStore::Query
    // promises.
    CComPtr<IKEnum> items;
    ThrowIfFailed(m_enums->CreateInstance(nullptr, IID_IKEnum, reinterpret_cast<void**>(&items)),
                  L"creating an enumeration");
    Variant noKey;
    // An omitted optional argument in the Automation form, the same that IsMissing in
    // DataStore.cpp recognizes: the items are added without a key.
    noKey.vt = VT_ERROR;
    noKey.scode = DISP_E_PARAMNOTFOUND;
    for (const auto& record : records) {
        CComPtr<IKItem> item = Item(record);
        VARIANT element;
        element.vt = VT_UNKNOWN;
        // The pointer is borrowed from item, which holds its reference until the end of this turn,
        // so element must not be cleared.
        element.punkVal = item;
        ThrowIfFailed(items->Add(element, noKey), L"adding an item to an enumeration");
    }
    return items;
}

}  // namespace kdsmodule
