// Late binding: every object answers IDispatch from the module's type library, by name,
// with left-out optional arguments, and with the method's error in EXCEPINFO.
#include <vector>

#include "KItemsTestSupport.h"

namespace kitemstest {
namespace {

using DispatchTest = KItemsTest;

// The const_cast only meets the signature of GetIDsOfNames, which takes the names as input. A
// failed lookup is reported with the name and does not end the test.
DISPID IdOf(IDispatch* object, const wchar_t* name) {
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK) << name;
    return id;
}

// Calls member `name` with the arguments in their natural order.
HRESULT Call(IDispatch* object, const wchar_t* name, WORD flags, std::vector<CComVariant> args,
             VARIANT* result, EXCEPINFO* excep = nullptr) {
    // DISPPARAMS wants the last argument first. These are plain bitwise copies without
    // destructors; args still owns the strings and references and outlives the call, so nothing is
    // freed twice.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    // A property put must pass the new value as an argument named DISPID_PROPERTYPUT, and named
    // arguments stand at the front of the array. Callers give the value last, so the reversal
    // brings it there: {name, namespace, value} becomes {value, namespace, name}.
    if (flags & DISPATCH_PROPERTYPUT) {
        params.rgdispidNamedArgs = &put;
        params.cNamedArgs = 1;
    }
    EXCEPINFO local{};
    HRESULT hr = object->Invoke(IdOf(object, name), IID_NULL, 0, flags, &params, result,
                                excep ? excep : &local, nullptr);
    // The strings in EXCEPINFO belong to the caller of Invoke. They are freed here only when the
    // local structure was used; a test that passes its own must free them itself.
    if (!excep) {
        SysFreeString(local.bstrSource);
        SysFreeString(local.bstrDescription);
        SysFreeString(local.bstrHelpFile);
    }
    return hr;
}

// The interface ID follows from the pointer's type in this form of QueryInterface.
CComPtr<IDispatch> AsDispatch(IUnknown* object) {
    CComPtr<IDispatch> dispatch;
    EXPECT_EQ(object->QueryInterface(&dispatch), S_OK);
    return dispatch;
}

TEST_F(DispatchTest, EnumerationIsUsableByNameWithTheKeyLeftOut) {
    CComPtr<IKEnum> items = NewEnum();
    CComPtr<IKItem> item = NewItem();
    CComPtr<IDispatch> dispatch = AsDispatch(items);
    CComVariant ignored;
    // One argument is passed, with no placeholder for the key, so Invoke itself has to supply the
    // missing one.
    ASSERT_EQ(Call(dispatch, L"Add", DISPATCH_METHOD, {Object(item)}, &ignored), S_OK);
    CComVariant count;
    ASSERT_EQ(Call(dispatch, L"Count", DISPATCH_PROPERTYGET, {}, &count), S_OK);
    EXPECT_EQ(count.vt, VT_I4);
    EXPECT_EQ(count.lVal, 1);
    CComVariant element;
    ASSERT_EQ(Call(dispatch, L"Item", DISPATCH_PROPERTYGET, {Int(0)}, &element), S_OK);
    ASSERT_EQ(element.vt, VT_UNKNOWN);
    EXPECT_EQ(Identity(element.punkVal), Identity(item));

    CComVariant found;
    ASSERT_EQ(Call(dispatch, L"Find", DISPATCH_METHOD,
                   {CComVariant(METADATA_PROPERTY_GUID), CComVariant(METADATA_NS),
                    CComVariant(GuidOf(item).c_str())},
                   &found),
              S_OK);
    // Find gives its item as VT_DISPATCH, while Item above gave VT_UNKNOWN. Pointers to different
    // interfaces of one object may differ, hence the comparison by Identity.
    ASSERT_EQ(found.vt, VT_DISPATCH);
    EXPECT_EQ(Identity(found.pdispVal), Identity(item));

    CComPtr<IKEnum> other = NewEnum();
    ASSERT_EQ(Call(AsDispatch(other), L"Append", DISPATCH_METHOD, {Object(items)}, &ignored), S_OK);
    EXPECT_EQ(CountOf(other), 1);
}

TEST_F(DispatchTest, ItemPropertiesAreReadAndWrittenByName) {
    CComPtr<IKItem> item = NewItem();
    CComVariant properties;
    // The variant owns the reference to the property object, so pdispVal may be used below for as
    // long as properties lives.
    ASSERT_EQ(Call(AsDispatch(item), L"Properties", DISPATCH_PROPERTYGET, {}, &properties), S_OK);
    ASSERT_EQ(properties.vt, VT_DISPATCH);
    CComVariant ignored;
    ASSERT_EQ(
        Call(properties.pdispVal, L"Property", DISPATCH_PROPERTYPUT,
             {CComVariant(L"Title"), CComVariant(METADATA_NS), CComVariant(L"by name")}, &ignored),
        S_OK);
    // Written by name but read through the helper here, then by name again, so both ways must
    // reach the same property.
    EXPECT_STREQ(Get(item, L"Title").bstrVal, L"by name");
    CComVariant value;
    ASSERT_EQ(Call(properties.pdispVal, L"Property", DISPATCH_PROPERTYGET,
                   {CComVariant(L"Title"), CComVariant(METADATA_NS)}, &value),
              S_OK);
    ASSERT_EQ(value.vt, VT_BSTR);
    EXPECT_STREQ(value.bstrVal, L"by name");
    CComVariant guid;
    ASSERT_EQ(Call(AsDispatch(item), L"guid", DISPATCH_PROPERTYGET, {}, &guid), S_OK);
    EXPECT_EQ(std::wstring(guid.bstrVal), GuidOf(item));
}

TEST_F(DispatchTest, OptionalOptionsMayBeLeftOut) {
    CComPtr<IKItem> item = NewItem();
    CComVariant text;
    // The empty list means that no argument is sent at all, unlike the direct calls, which have to
    // pass Missing().
    ASSERT_EQ(Call(AsDispatch(item), L"Dump", DISPATCH_METHOD, {}, &text), S_OK);
    ASSERT_EQ(text.vt, VT_BSTR);
    EXPECT_NE(std::wstring(text.bstrVal).find(GuidOf(item)), std::wstring::npos);
    CComVariant clone;
    ASSERT_EQ(Call(AsDispatch(item), L"Clone", DISPATCH_METHOD, {}, &clone), S_OK);
    ASSERT_EQ(clone.vt, VT_DISPATCH);
    CComPtr<IKItem> copy;
    ASSERT_EQ(clone.pdispVal->QueryInterface(&copy), S_OK);
    EXPECT_EQ(GuidOf(copy), GuidOf(item));
    // The GUID is the same but the object is not: Clone must not hand back the item itself.
    EXPECT_NE(Identity(copy), Identity(item));
}

TEST_F(DispatchTest, FailureReachesTheCallerInExcepInfo) {
    CComPtr<IKEnum> items = NewEnum();
    CComVariant element;
    // Passed to Call so that the error details survive it; in return this test frees the three
    // strings at the end.
    EXCEPINFO excep{};
    // Invoke reports a failed method as DISP_E_EXCEPTION and puts the method's own code in scode.
    // Index 3 of an empty enumeration gives DISP_E_BADINDEX there.
    EXPECT_EQ(Call(AsDispatch(items), L"Item", DISPATCH_PROPERTYGET, {Int(3)}, &element, &excep),
              DISP_E_EXCEPTION);
    EXPECT_EQ(excep.scode, DISP_E_BADINDEX);
    EXPECT_GT(SysStringLen(excep.bstrDescription), 0u);
    EXPECT_STREQ(excep.bstrSource, L"KItems.KEnum.1");
    // SysFreeString accepts null, so fields that were left unset need no test.
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
}

TEST_F(DispatchTest, PropertyObjectsOfTheEnumeratorAreDual) {
    CComPtr<IKItem> item = NewItem();
    CComPtr<IUnknown> unknown;
    ASSERT_EQ(PropertiesOf(item)->get__NewEnum(&unknown), S_OK);
    CComPtr<IEnumVARIANT> enumerator;
    ASSERT_EQ(unknown->QueryInterface(&enumerator), S_OK);
    CComVariant element;
    // The count of fetched elements may be left null only because a single element is asked for.
    ASSERT_EQ(enumerator->Next(1, &element, nullptr), S_OK);
    CComVariant name;
    // The first element is the GUID property, which even a new item has, so nothing needs to be
    // put beforehand.
    ASSERT_EQ(Call(AsDispatch(element.punkVal), L"Name", DISPATCH_PROPERTYGET, {}, &name), S_OK);
    EXPECT_STREQ(name.bstrVal, METADATA_PROPERTY_GUID);
}

}  // namespace
}  // namespace kitemstest
