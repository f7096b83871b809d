// The enumeration object: argument conventions of IKEnum (an index is any integer
// VARIANT, a key a BSTR; elements are objects; a left-out key is no key) over EnumCore.
#include "KEnum.h"

#include <limits>
#include <optional>
#include <string>

#include "ValueCompare.h"
#include "ValueText.h"
#include "atl/ComVariant.h"
#include "platform/Format.h"

using kitems::BstrView;

namespace {

// Where an index VARIANT points: an integer index or a key.
struct Position {
    // When set, it decides the lookup and the index is ignored.
    std::optional<std::wstring> key;
    // Stays -1 for a number outside 0 to 2147483647, which leaves refusing it to the core's
    // lookup.
    LONG index = -1;
};

// A string is taken as a key even when it holds digits: "3" looks up the key "3", while the number
// 3 addresses the fourth element.
HRESULT ParsePosition(const VARIANT& v, Position& position) {
    CComVariant plain;
    HRESULT hr = VariantCopyInd(&plain, &v);
    if (FAILED(hr)) return hr;
    switch (plain.vt) {
        case VT_BSTR:
            position.key = std::wstring(BstrView(plain.bstrVal));
            return S_OK;
        // These are refused before the conversion below, which would turn an empty VARIANT into 0
        // and so quietly address the first element.
        case VT_EMPTY:
        case VT_NULL:
        case VT_ERROR:
        case VT_UNKNOWN:
        case VT_DISPATCH:
            return DISP_E_TYPEMISMATCH;
        default:
            break;
    }
    // VT_ARRAY is a flag combined with the element type, so no case of the switch catches it.
    if (plain.vt & VT_ARRAY) return DISP_E_TYPEMISMATCH;
    // Converting to 64 bits first keeps large numbers intact for the range test: 4294967296
    // becomes -1 here, where a plain cast to LONG would cut it down to 0.
    CComVariant number;
    if (FAILED(VariantChangeType(&number, &plain, 0, VT_I8))) return DISP_E_TYPEMISMATCH;
    // Beyond 32 bits is simply out of range.
    position.index = number.llVal < 0 || number.llVal > std::numeric_limits<LONG>::max()
                         ? -1
                         : static_cast<LONG>(number.llVal);
    return S_OK;
}

// The object an element VARIANT holds.
HRESULT ParseElement(const VARIANT& v, CComPtr<IUnknown>& object) {
    CComVariant plain;
    HRESULT hr = VariantCopyInd(&plain, &v);
    if (FAILED(hr)) return hr;
    // Reading punkVal serves VT_DISPATCH too, because IDispatch derives from IUnknown and both
    // pointers share the union. A null object is refused like a non-object.
    if ((plain.vt != VT_UNKNOWN && plain.vt != VT_DISPATCH) || !plain.punkVal) return E_INVALIDARG;
    object = plain.punkVal;
    return S_OK;
}

// A key VARIANT: left out, empty or null is no key; anything else is taken as text.
HRESULT ParseKey(const VARIANT& v, std::optional<std::wstring>& key) {
    CComVariant plain;
    HRESULT hr = VariantCopyInd(&plain, &v);
    if (FAILED(hr)) return hr;
    // DISP_E_PARAMNOTFOUND is how Automation marks an omitted optional argument; a VARIANT with
    // another error code goes on to the text conversion.
    if (plain.vt == VT_EMPTY || plain.vt == VT_NULL ||
        (plain.vt == VT_ERROR && plain.scode == DISP_E_PARAMNOTFOUND))
        return S_OK;
    // A number becomes its text, so an element added with key 7 is stored under "7" and is found
    // again only by the string, since ParsePosition reads the number 7 as an index.
    if (plain.vt != VT_BSTR && FAILED(plain.ChangeType(VT_BSTR))) return DISP_E_TYPEMISMATCH;
    key = std::wstring(BstrView(plain.bstrVal));
    return S_OK;
}

// How deep Dump calls of enumerations are nested on this thread: an enumeration that
// holds itself (or a cycle of them) must not make a trace endless.
thread_local int t_dumpDepth = 0;
// The outermost Dump runs at depth 1, so depths 1 to 4 list their elements and a fifth writes only
// its heading line.
constexpr int kMaxDumpDepth = 4;

VARIANT MissingArgument() {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ERROR;
    v.scode = DISP_E_PARAMNOTFOUND;
    return v;
}

// An entry with an item state is written straight from that state. Other objects are asked for
// their own Dump, which for a nested enumeration comes back into CKEnum::Dump on this thread and
// is what t_dumpDepth counts. An object that cannot dump itself, or fails to, is shown as
// "object".
std::wstring ElementText(const kitems::EnumCore::Entry& entry) {
    if (entry.state) return kitems::StateText(*entry.state);
    CComPtr<IKSerializable> serializable;
    if (SUCCEEDED(entry.object->QueryInterface(&serializable)) && serializable) {
        CComBSTR text;
        if (SUCCEEDED(serializable->Dump(MissingArgument(), &text)))
            return std::wstring(BstrView(text));
    }
    return L"object";
}

}  // namespace

// ATL runs this while creating the object, before a caller gets a pointer, so the other methods
// use m_core without testing it.
HRESULT CKEnum::FinalConstruct() {
    KITEMS_BEGIN
    m_core = kitems::EnumCore::Create();
    return S_OK;
    KITEMS_END(CLSID_KEnum, IID_IKEnum)
}

HRESULT CKEnum::Create(const std::vector<CComPtr<IUnknown>>& objects, IKEnum** ppiEnum) {
    *ppiEnum = nullptr;
    CComObject<CKEnum>* created = nullptr;
    HRESULT hr = CComObject<CKEnum>::CreateInstance(&created);
    if (FAILED(hr)) return hr;
    // CreateInstance returns the object with no reference counted; the QueryInterface into holder
    // takes the first. If Append then fails, holder's release destroys the half-made enumeration
    // and the caller's pointer stays null.
    CComPtr<IKEnum> holder;
    hr = created->QueryInterface(IID_IKEnum, reinterpret_cast<void**>(&holder));
    if (SUCCEEDED(hr)) hr = created->m_core->Append(objects);
    if (SUCCEEDED(hr)) *ppiEnum = holder.Detach();
    return hr;
}

HRESULT CKEnum::FailIndex(HRESULT hr) {
    if (hr == DISP_E_BADINDEX) return Fail(hr, L"No element has that index or key.");
    if (hr == DISP_E_TYPEMISMATCH) return Fail(hr, L"An index must be an integer or a key string.");
    return Fail(hr, L"The index cannot be read.");
}

STDMETHODIMP CKEnum::Dump(VARIANT /*vOptions*/, BSTR* pbstrText) {
    KITEMS_BEGIN
    if (!pbstrText) return Fail(E_POINTER, L"Dump needs a place for the text.");
    // Works on a local list, so clearing it below for depth leaves the enumeration itself
    // untouched.
    std::vector<kitems::EnumCore::Entry> entries = m_core->Entries();
    // The count is written before the depth test, so an enumeration cut short still shows its real
    // size.
    std::wstring text =
        platform::FormatW(L"Enumeration of %u elements", static_cast<unsigned>(entries.size()));
    // The destructor lowers the depth on every way out, exceptions included; a missed decrement
    // would shorten all later dumps on this thread.
    struct Nesting {
        Nesting() { ++t_dumpDepth; }
        ~Nesting() { --t_dumpDepth; }
    } nesting;
    if (t_dumpDepth > kMaxDumpDepth) entries.clear();
    for (const auto& entry : entries) {
        text += platform::FormatW(L"\n[%u]", static_cast<unsigned>(entry.pos));
        if (entry.key) text += platform::FormatW(L" key \"%s\"", *entry.key);
        text += L'\n';
        text += kitems::Indent(ElementText(entry), 4);
    }
    *pbstrText = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *pbstrText ? S_OK : Fail(E_OUTOFMEMORY, L"Out of memory.");
    KITEMS_END(CLSID_KEnum, IID_IKEnum)
}

STDMETHODIMP CKEnum::get_Item(VARIANT vIndex, VARIANT* pVal) {
    KITEMS_BEGIN
    if (!pVal) return Fail(E_POINTER, L"Item needs a place for the element.");
    // The previous content of pVal is overwritten, not released, as usual for an out parameter; on
    // a failure the caller finds VT_EMPTY.
    VariantInit(pVal);
    Position position;
    HRESULT hr = ParsePosition(vIndex, position);
    CComPtr<IUnknown> object;
    if (SUCCEEDED(hr))
        hr = position.key ? m_core->GetByKey(*position.key, object)
                          : m_core->GetAt(position.index, object);
    if (FAILED(hr)) return FailIndex(hr);
    // Elements come back as VT_UNKNOWN even if they were passed in as VT_DISPATCH. Detach hands
    // the reference over to the caller.
    pVal->vt = VT_UNKNOWN;
    pVal->punkVal = object.Detach();
    return S_OK;
    KITEMS_END(CLSID_KEnum, IID_IKEnum)
}

STDMETHODIMP CKEnum::put_Item(VARIANT vIndex, VARIANT newVal) {
    KITEMS_BEGIN
    CComPtr<IUnknown> object;
    // The element is checked before the index, so when both are bad the caller gets E_INVALIDARG.
    if (FAILED(ParseElement(newVal, object)))
        return Fail(E_INVALIDARG, L"An element must be an object.");
    Position position;
    HRESULT hr = ParsePosition(vIndex, position);
    if (SUCCEEDED(hr))
        hr = position.key ? m_core->PutByKey(*position.key, object)
                          : m_core->PutAt(position.index, object);
    return FAILED(hr) ? FailIndex(hr) : S_OK;
    KITEMS_END(CLSID_KEnum, IID_IKEnum)
}

STDMETHODIMP CKEnum::Add(VARIANT vItem, VARIANT vKey) {
    KITEMS_BEGIN
    CComPtr<IUnknown> object;
    if (FAILED(ParseElement(vItem, object)))
        return Fail(E_INVALIDARG, L"An element must be an object.");
    std::optional<std::wstring> key;
    if (FAILED(ParseKey(vKey, key))) return Fail(DISP_E_TYPEMISMATCH, L"A key must be a string.");
    HRESULT hr = m_core->Add(object, key);
    return FAILED(hr) ? Fail(hr, L"The element cannot be added.") : S_OK;
    KITEMS_END(CLSID_KEnum, IID_IKEnum)
}

STDMETHODIMP CKEnum::Remove(VARIANT vIndex) {
    KITEMS_BEGIN
    Position position;
    HRESULT hr = ParsePosition(vIndex, position);
    if (SUCCEEDED(hr)) {
        // Removing by key reports success whether or not the key was there; only the removal by
        // index can return an error.
        if (position.key)
            m_core->RemoveByKey(*position.key);
        else
            hr = m_core->RemoveAt(position.index);
    }
    return FAILED(hr) ? FailIndex(hr) : S_OK;
    KITEMS_END(CLSID_KEnum, IID_IKEnum)
}

STDMETHODIMP CKEnum::get_Count(LONG* pVal) {
    KITEMS_BEGIN
    if (!pVal) return Fail(E_POINTER, L"Count needs a place for the value.");
    *pVal = m_core->Count();
    return S_OK;
    KITEMS_END(CLSID_KEnum, IID_IKEnum)
}

STDMETHODIMP CKEnum::Clear() {
    KITEMS_BEGIN
    m_core->Clear();
    return S_OK;
    KITEMS_END(CLSID_KEnum, IID_IKEnum)
}

STDMETHODIMP CKEnum::Append(IKEnum* piOther) {
    KITEMS_BEGIN
    if (!piOther) return Fail(E_POINTER, L"Append needs an enumeration.");
    // The objects are gathered completely before any is added. Appending an enumeration to itself
    // therefore ends, with [a, b] becoming [a, b, a, b], and a failed read leaves this enumeration
    // unchanged.
    std::vector<CComPtr<IUnknown>> objects;
    CComPtr<IKEnumInternal> own;
    if (SUCCEEDED(piOther->QueryInterface(&own)) && own) {
        // Only the objects are taken over; their keys are not carried along.
        for (auto& entry : own->Core()->Entries()) objects.push_back(std::move(entry.object));
    } else {
        // Another implementation of IKEnum is read through its public methods. The count is taken
        // once, so if that enumeration shrinks meanwhile, a failing get_Item ends the whole
        // Append.
        LONG count = 0;
        HRESULT hr = piOther->get_Count(&count);
        if (FAILED(hr)) return Fail(hr, L"The other enumeration cannot be counted.");
        for (LONG i = 0; i < count; ++i) {
            CComVariant index(static_cast<int>(i), VT_INT);
            CComVariant element;
            hr = piOther->get_Item(index, &element);
            CComPtr<IUnknown> object;
            if (SUCCEEDED(hr)) hr = ParseElement(element, object);
            if (FAILED(hr)) return Fail(hr, L"An element of the other enumeration cannot be read.");
            objects.push_back(std::move(object));
        }
    }
    HRESULT hr = m_core->Append(objects);
    return FAILED(hr) ? Fail(hr, L"The elements cannot be appended.") : S_OK;
    KITEMS_END(CLSID_KEnum, IID_IKEnum)
}

STDMETHODIMP CKEnum::Find(BSTR bstrName, BSTR bstrNamespace, VARIANT vValue, IKItem** ppiItem) {
    KITEMS_BEGIN
    if (!ppiItem) return Fail(E_POINTER, L"Find needs a place for the item.");
    *ppiItem = nullptr;
    CComVariant value;
    HRESULT hr = VariantCopyInd(&value, &vValue);
    std::vector<CComPtr<IUnknown>> matches;
    if (SUCCEEDED(hr))
        hr = m_core->Find(BstrView(bstrName), BstrView(bstrNamespace), value, false, matches);
    if (FAILED(hr)) return Fail(hr, L"The enumeration cannot be searched.");
    // No match is not an error: the call returns S_OK with a null item, so callers must test the
    // pointer as well as the result.
    if (!matches.empty())
        matches.front()->QueryInterface(IID_IKItem, reinterpret_cast<void**>(ppiItem));
    return S_OK;
    KITEMS_END(CLSID_KEnum, IID_IKEnum)
}

STDMETHODIMP CKEnum::FindAll(BSTR bstrName, BSTR bstrNamespace, VARIANT vValue, IKEnum** ppiItems) {
    KITEMS_BEGIN
    if (!ppiItems) return Fail(E_POINTER, L"FindAll needs a place for the enumeration.");
    *ppiItems = nullptr;
    CComVariant value;
    HRESULT hr = VariantCopyInd(&value, &vValue);
    std::vector<CComPtr<IUnknown>> matches;
    if (SUCCEEDED(hr))
        hr = m_core->Find(BstrView(bstrName), BstrView(bstrNamespace), value, true, matches);
    // The matches go into a new enumeration with its own core and no keys, so adding to or
    // removing from the result does not touch this one. Without matches the caller gets an empty
    // enumeration, not null.
    if (SUCCEEDED(hr)) hr = Create(matches, ppiItems);
    return FAILED(hr) ? Fail(hr, L"The enumeration cannot be searched.") : S_OK;
    KITEMS_END(CLSID_KEnum, IID_IKEnum)
}
