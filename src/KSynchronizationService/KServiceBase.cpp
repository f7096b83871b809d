// The COM calls of the service base, shared by every instance of the template: each
// turns a failed HRESULT into a _com_error carrying the callee's error information and a
// null interface into E_POINTER, so that the calling member's handler chain builds the
// chain from them.
#include "KSynchronizationService/KServiceBase.h"

namespace {

// The interface pointer serves twice: its type selects the IID, and the object itself is asked for
// the error information. The calls below wrap it in Use first, which has raised for a null before
// Check runs.
template <class I>
void Check(HRESULT hr, I* pi) {
    if (FAILED(hr)) _com_issue_errorex(hr, pi, IidOf<I>());
}

}  // namespace

// The Automation convention for an optional argument left out: VT_ERROR with DISP_E_PARAMNOTFOUND.
// An empty variant would be a value that was passed, which is not the same to the callee.
CComVariant CKServiceCalls::Missing() {
    CComVariant v;
    v.vt = VT_ERROR;
    v.scode = DISP_E_PARAMNOTFOUND;
    return v;
}

// COM promises the same IUnknown pointer for each such query on an object, whereas its other
// interface pointers may differ. Compare or register objects by this result.
CComPtr<IUnknown> CKServiceCalls::IdentityOf(IUnknown* punk) {
    CComPtr<IUnknown> identity;
    Check(Use(punk)->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), punk);
    return identity;
}

// The QueryInterface result is not checked, so an object without IKItem would come back as null.
// The next helper that receives it raises E_POINTER through Use.
CComPtr<IKItem> CKServiceCalls::NewItem() {
    CComPtr<IUnknown> created =
        CJCOMUtils::CreateObject(CLSID_KItem, L"KItemsLib::KItem", CLSCTX_ALL);
    CComPtr<IKItem> piItem;
    created.QueryInterface(&piItem);
    return piItem;
}

CComPtr<IKEnum> CKServiceCalls::NewEnum() {
    CComPtr<IUnknown> created =
        CJCOMUtils::CreateObject(CLSID_KEnum, L"KItemsLib::KEnum", CLSCTX_ALL);
    CComPtr<IKEnum> piEnum;
    created.QueryInterface(&piEnum);
    return piEnum;
}

// Gives the same kind of item as the overload without arguments, but creation goes through the
// factory the caller supplies.
CComPtr<IKItem> CKServiceCalls::NewItem(CJCOMClassFactory& factory) {
    CComPtr<IKItem> piItem;
    factory.CreateObject(CLSID_KItem, L"KItemsLib::KItem").QueryInterface(&piItem);
    return piItem;
}

CComPtr<IKEnum> CKServiceCalls::NewEnum(CJCOMClassFactory& factory) {
    CComPtr<IKEnum> piEnum;
    factory.CreateObject(CLSID_KEnum, L"KItemsLib::KEnum").QueryInterface(&piEnum);
    return piEnum;
}

// Checks the item and also the returned collection. The result is therefore non-null, and the
// three property helpers below call through it without a further test.
CComPtr<IKProperties> CKServiceCalls::Properties(IKItem* piItem) {
    CComPtr<IKProperties> piProperties;
    Check(Use(piItem)->get_Properties(&piProperties), piItem);
    Use(piProperties.p);
    return piProperties;
}

bool CKServiceCalls::HasProperty(IKItem* piItem, const wchar_t* name, const wchar_t* ns) {
    CComPtr<IKProperties> piProperties = Properties(piItem);
    VARIANT_BOOL bHas = VARIANT_FALSE;
    Check(piProperties->HasProperty(CComBSTR(name), CComBSTR(ns), &bHas), piProperties.p);
    // VARIANT_TRUE is -1 and not 1, so the test is against VARIANT_FALSE and takes any other value
    // as true.
    return bHas != VARIANT_FALSE;
}

CComVariant CKServiceCalls::GetProperty(IKItem* piItem, const wchar_t* name, const wchar_t* ns) {
    CComPtr<IKProperties> piProperties = Properties(piItem);
    CComVariant value;
    Check(piProperties->get_Property(CComBSTR(name), CComBSTR(ns), &value), piProperties.p);
    return value;
}

// Fetches the collection anew for each write, so no properties pointer has to be kept between
// calls. The two CComBSTR temporaries live until put_Property has returned.
void CKServiceCalls::PutProperty(IKItem* piItem, const wchar_t* name, const wchar_t* ns,
                                 const VARIANT& value) {
    CComPtr<IKProperties> piProperties = Properties(piItem);
    Check(piProperties->put_Property(CComBSTR(name), CComBSTR(ns), value), piProperties.p);
}

// A string is copied by its stored length, so embedded null characters survive, and a null BSTR
// becomes empty text. Anything else is converted by Automation: VT_INT 42 gives "42" and VT_EMPTY
// gives empty text, while a value with no text form, such as VT_NULL, raises.
std::wstring CKServiceCalls::ToText(const VARIANT& value) {
    if (value.vt == VT_BSTR)
        return value.bstrVal ? std::wstring(value.bstrVal, SysStringLen(value.bstrVal))
                             : std::wstring();
    CComVariant text;
    HRESULT hr = VariantChangeType(&text, &value, 0, VT_BSTR);
    if (FAILED(hr)) _com_issue_error(hr);
    return text.bstrVal ? std::wstring(text.bstrVal, SysStringLen(text.bstrVal)) : std::wstring();
}

// Unlike Properties, this does not test the result, so the caller has to allow for a null item.
CComPtr<IKItem> CKServiceCalls::Configuration(IKTransferInfo* piInfo) {
    CComPtr<IKItem> piConfiguration;
    Check(Use(piInfo)->get_Configuration(&piConfiguration), piInfo);
    return piConfiguration;
}

CComVariant CKServiceCalls::AcceptedTypes(IKTransferInfo* piInfo) {
    CComVariant types;
    Check(Use(piInfo)->get_AcceptedTypes(&types), piInfo);
    return types;
}

bool CKServiceCalls::QueryCapability(IKTransfer* piTransfer, LONG nCapability) {
    VARIANT_BOOL bAnswer = VARIANT_FALSE;
    Check(Use(piTransfer)->QueryCapability(nCapability, &bAnswer), piTransfer);
    return bAnswer != VARIANT_FALSE;
}

// Takes two steps, the store's info object and then its ID, and a null at either object raises. A
// null ID string is no error and becomes empty text.
std::wstring CKServiceCalls::DataStoreID(IKDataStore* piDS) {
    CComPtr<IKDataStoreInfo> piInfo;
    Check(Use(piDS)->get_Info(&piInfo), piDS);
    CComBSTR id;
    Check(Use(piInfo.p)->get_ID(&id), piInfo.p);
    return id.m_str ? std::wstring(id.m_str, id.Length()) : std::wstring();
}

// A null plugin is handed back without raising, so the caller must test for it.
CComPtr<IKItemPlugin> CKServiceCalls::GetPlugin(IKItemPluginFactory* piFactory, IKItem* piItem) {
    CComPtr<IKItemPlugin> piPlugin;
    Check(Use(piFactory)->GetPlugin(piItem, &piPlugin), piFactory);
    return piPlugin;
}

std::wstring CKServiceCalls::GetGUID(IKItem* piItem) {
    CComBSTR guid;
    Check(Use(piItem)->get_GUID(&guid), piItem);
    return guid.m_str ? std::wstring(guid.m_str, guid.Length()) : std::wstring();
}

// Stores the text as given. CanonicalGUID is not applied here, so a caller that compares texts
// later has to do that itself.
void CKServiceCalls::PutGUID(IKItem* piItem, const std::wstring& guid) {
    Check(Use(piItem)->put_GUID(CComBSTR(guid.c_str())), piItem);
}

void CKServiceCalls::PutSchemaType(IKItem* piItem, const wchar_t* schemaType) {
    Check(Use(piItem)->put_SchemaType(CComBSTR(schemaType)), piItem);
}

void CKServiceCalls::PutModified(IKItem* piItem, bool bModified) {
    // The explicit choice is needed because a C++ true converts to 1, which is not VARIANT_TRUE.
    Check(Use(piItem)->put_Modified(bModified ? VARIANT_TRUE : VARIANT_FALSE), piItem);
}

// Leaves the decision to the schema of the given store instead of comparing type names here, so
// the answer depends on which store is asked.
bool CKServiceCalls::IsOfType(IKDataStore* piDS, IKItem* piItem, const std::wstring& schemaType) {
    CComPtr<IKDataStoreSchema> piSchema;
    Check(Use(piDS)->get_Schema(&piSchema), piDS);
    VARIANT_BOOL bIsOfType = VARIANT_FALSE;
    Check(Use(piSchema.p)->IsOfType(piItem, CComBSTR(schemaType.c_str()), &bIsOfType), piSchema.p);
    return bIsOfType != VARIANT_FALSE;
}

// An empty filter is still passed as a string and not as Missing. The result is checked for null,
// so callers can go straight to Count.
CComPtr<IKEnum> CKServiceCalls::Query(IKDataStore* piDS, const std::wstring& selector,
                                      const std::wstring& filter) {
    CComPtr<IKEnum> piResult;
    Check(Use(piDS)->Query(CComBSTR(selector.c_str()), CComVariant(filter.c_str()), Missing(),
                           &piResult),
          piDS);
    Use(piResult.p);
    return piResult;
}

LONG CKServiceCalls::Count(IKEnum* piEnum) {
    LONG n = 0;
    Check(Use(piEnum)->get_Count(&n), piEnum);
    return n;
}

// The index is passed as VT_INT and counts from 0. An element that is no object, or that does not
// offer IKItem, gives null without raising, whereas a failed get_Item raises.
CComPtr<IKItem> CKServiceCalls::ItemAt(IKEnum* piEnum, LONG index) {
    CComVariant element;
    Check(Use(piEnum)->get_Item(CComVariant(static_cast<int>(index), VT_INT), &element), piEnum);
    CComPtr<IKItem> piItem;
    if ((element.vt == VT_UNKNOWN || element.vt == VT_DISPATCH) && element.punkVal)
        element.punkVal->QueryInterface(IID_IKItem, reinterpret_cast<void**>(&piItem));
    return piItem;
}

// The count is asked first, so an empty collection gives null and get_Item is not called for an
// element that does not exist. Null can also mean that the first element is not an item.
CComPtr<IKItem> CKServiceCalls::First(IKEnum* piEnum) {
    return Count(piEnum) > 0 ? ItemAt(piEnum, 0) : CComPtr<IKItem>();
}

void CKServiceCalls::Append(IKEnum* piEnum, IKItem* piItem, const VARIANT& key) {
    // The cast picks the CComVariant constructor that yields VT_UNKNOWN, one of the two kinds
    // ItemAt accepts on reading. The variant holds its own reference for the length of the call.
    Check(Use(piEnum)->Add(CComVariant(static_cast<IUnknown*>(piItem)), key), piEnum);
}

CComPtr<IKItem> CKServiceCalls::Find(IKEnum* piEnum, const wchar_t* name, const wchar_t* ns,
                                     const VARIANT& value) {
    CComPtr<IKItem> piFound;
    Check(Use(piEnum)->Find(CComBSTR(name), CComBSTR(ns), value, &piFound), piEnum);
    return piFound;
}

CComPtr<IKEnum> CKServiceCalls::FindAll(IKEnum* piEnum, const wchar_t* name, const wchar_t* ns,
                                        const VARIANT& value) {
    CComPtr<IKEnum> piFound;
    Check(Use(piEnum)->FindAll(CComBSTR(name), CComBSTR(ns), value, &piFound), piEnum);
    return piFound;
}

// Builds one filter term: "a", "b", "=" and "xyz" give a.b="xyz". Only the value is escaped, as it
// stands inside the quotes; the other parts go in unchanged and must already be valid filter
// syntax. No blanks are added, so a word used as operator has to bring its own.
std::wstring CKServiceCalls::Comparison(const wchar_t* schemaType, const wchar_t* property,
                                        const wchar_t* op, std::wstring_view value) {
    return std::wstring(schemaType) + L"." + property + op + L"\"" +
           KDataStoreEscapeFilterValue(value) + L"\"";
}

// Differs from Comparison in supplying the operator with its blanks and in passing true to the
// escape function. With "a", "b" and "xyz" it gives a.b LIKE "xyz".
std::wstring CKServiceCalls::LikeComparison(const wchar_t* schemaType, const wchar_t* property,
                                            std::wstring_view value) {
    return std::wstring(schemaType) + L"." + property + L" LIKE \"" +
           KDataStoreEscapeFilterValue(value, true) + L"\"";
}

// Returns the item the store hands back, which need not be the object passed in.
CComPtr<IKItem> CKServiceCalls::AddToStore(IKDataStore* piDS, IKItem* piItem,
                                           const VARIANT& flags) {
    CComPtr<IKItem> piStored;
    Check(Use(piDS)->Add(piItem, flags, &piStored), piDS);
    return piStored;
}

CComPtr<IKItem> CKServiceCalls::UpdateInStore(IKDataStore* piDS, IKItem* piItem,
                                              const VARIANT& flags) {
    CComPtr<IKItem> piStored;
    Check(Use(piDS)->Update(piItem, flags, &piStored), piDS);
    return piStored;
}

void CKServiceCalls::DeleteFromStore(IKDataStore* piDS, IUnknown* punkItems) {
    Check(Use(piDS)->Delete(punkItems), piDS);
}

// Brings equal GUIDs to equal text, so that they can be compared as strings. An upper-case digit
// fails the quick test and takes the conversion. Text that is no GUID comes back unchanged rather
// than raising.
std::wstring CKServiceCalls::CanonicalGUID(const std::wstring& text) {
    // Most texts are in that form already (the store's and the sync table's own); they
    // need no round trip through a GUID.
    auto isCanonical = [&] {
        // 38 is 32 digits, 4 hyphens and 2 braces. The size test comes first, so front and back
        // are not called on an empty string.
        if (text.size() != 38 || text.front() != L'{' || text.back() != L'}') return false;
        for (std::size_t i = 1; i < 37; ++i) {
            wchar_t c = text[i];
            // With the brace at index 0, the groups of 8, 4, 4, 4 and 12 digits put the hyphens at
            // 9, 14, 19 and 24, and the last digit at 36.
            bool bHyphen = i == 9 || i == 14 || i == 19 || i == 24;
            if (bHyphen ? c != L'-' : !((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f')))
                return false;
        }
        return true;
    };
    if (isCanonical()) return text;
    try {
        return CJGUID::GUIDToString(CJGUID::StringToGUID(text));
    } catch (const CJException&) {
        return text;
    }
}

// Accepts whatever Automation can turn into a double: VT_INT 3 gives 3.0 and VT_EMPTY gives 0.0.
// Text that is not a number raises, so 0.0 does not stand for a failed conversion.
double CKServiceCalls::ToDouble(const VARIANT& value) {
    CComVariant number;
    HRESULT hr = VariantChangeType(&number, &value, 0, VT_R8);
    if (FAILED(hr)) _com_issue_error(hr);
    return number.dblVal;
}
