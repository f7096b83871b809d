// The store's interfaces are dual: a late-bound caller opens, adds, queries, deletes and
// runs a transaction by name through IDispatch, and a failure reaches it as an exception
// with the store's code and description.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "ModuleTesting.h"

namespace {

using namespace kdstest;

// Drives the store as a scripting client would, with each late-bound call going through one helper
// that looks a member up by name and invokes it. Results come back as VARIANTs, and Object turns
// those holding an object into a pointer that the next call can use, so the calls chain from store
// to info, transaction and schema. Early-bound fixture helpers such as Query and Guids then
// confirm the effect from outside. Whoever supplies an EXCEPINFO to the helper has to free its
// strings.
class ModuleDispatchTest : public ModuleTest {
protected:
    // Calls the member by name with the arguments in their declared order.
    static HRESULT Invoke(IUnknown* object, const wchar_t* name, WORD flags,
                          std::initializer_list<VARIANT> args, VARIANT* result,
                          EXCEPINFO* exception = nullptr) {
        CComPtr<IDispatch> dispatch;
        HRESULT hr = object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
        if (FAILED(hr)) return hr;
        DISPID id = DISPID_UNKNOWN;
        // GetIDsOfNames takes non-const strings, hence the cast.
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
        if (FAILED(hr)) return hr;
        // These are shallow copies that share strings and object pointers with the caller's
        // arguments. The caller keeps ownership, so nothing may be cleared here.
        std::vector<VARIANT> reversed(args.begin(), args.end());
        // DISPPARAMS holds positional arguments last first: for Query, the filter lands at index 0
        // and the selector at index 1.
        std::reverse(reversed.begin(), reversed.end());
        // No named arguments are passed. That suits methods and property reads; a property write
        // would also need DISPID_PROPERTYPUT as a named argument.
        DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
        EXCEPINFO ignored{};
        UINT argError = 0;
        hr = dispatch->Invoke(id, IID_NULL, 0, flags, &params, result,
                              exception ? exception : &ignored, &argError);
        // Strings in the local structure have no other owner. When the caller passed its own
        // structure, they must survive this call for it to read.
        if (!exception) {
            SysFreeString(ignored.bstrSource);
            SysFreeString(ignored.bstrDescription);
            SysFreeString(ignored.bstrHelpFile);
        }
        return hr;
    }
    static CComPtr<IUnknown> Object(const VARIANT& v) {
        EXPECT_TRUE(v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN) << v.vt;
        // Both kinds can be read through punkVal because the members share the union's storage and
        // IDispatch derives from IUnknown. Any other kind records a test failure and yields a null
        // pointer.
        return CComPtr<IUnknown>(v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN ? v.punkVal : nullptr);
    }
};

TEST_F(ModuleDispatchTest, ALateBoundCallerUsesTheStoreByName) {
    auto store = NewStore();
    CComVariant result;
    ASSERT_EQ(S_OK, Invoke(store, L"Open", DISPATCH_METHOD, {Text(Folder())}, &result));

    auto item = NewItem(L"Item", {{L"Title", Text(L"late")}});
    CComVariant stored;
    ASSERT_EQ(S_OK, Invoke(store, L"Add", DISPATCH_METHOD,
                           {CComVariant(static_cast<IUnknown*>(item.p))}, &stored));
    CComQIPtr<IKItem> storedItem(Object(stored));
    ASSERT_TRUE(storedItem);
    EXPECT_EQ(GuidOf(storedItem), GuidOf(item));

    CComVariant found;
    ASSERT_EQ(S_OK, Invoke(store, L"Query", DISPATCH_METHOD,
                           {Text(L"Item*"), Text(L"Item.Title = \"late\"")}, &found));
    CComQIPtr<IKEnum> items(Object(found));
    ASSERT_TRUE(items);
    EXPECT_EQ(Guids(items), std::vector<std::wstring>{GuidOf(item)});

    CComVariant info, path;
    ASSERT_EQ(S_OK, Invoke(store, L"Info", DISPATCH_PROPERTYGET, {}, &info));
    ASSERT_EQ(S_OK, Invoke(Object(info), L"Path", DISPATCH_PROPERTYGET, {}, &path));
    ASSERT_EQ(path.vt, VT_BSTR);
    // Searching backwards from index 0 can only match at the very start, so this checks that the
    // path begins with the folder.
    EXPECT_EQ(std::wstring(path.bstrVal).rfind(Folder(), 0), 0u);

    CComVariant transaction, none;
    ASSERT_EQ(S_OK, Invoke(store, L"Transaction", DISPATCH_PROPERTYGET, {}, &transaction));
    ASSERT_EQ(S_OK, Invoke(Object(transaction), L"Begin", DISPATCH_METHOD, {}, &none));
    // The VARIANT that Query returned is handed on unchanged, so Delete has to accept a query
    // result as its argument.
    ASSERT_EQ(S_OK, Invoke(store, L"Delete", DISPATCH_METHOD, {found}, &none));
    EXPECT_EQ(Guids(Query(store, L"Item")), std::vector<std::wstring>{});
    // Releases the first transaction object while the transaction is still open. The next read
    // must lead to the same transaction, and the VARIANT is empty again before it serves as an
    // output.
    transaction.Clear();
    ASSERT_EQ(S_OK, Invoke(store, L"Transaction", DISPATCH_PROPERTYGET, {}, &transaction));
    ASSERT_EQ(S_OK, Invoke(Object(transaction), L"End", DISPATCH_METHOD, {}, &none));
    // Nothing was committed between Begin and End, so End undoes the deletion and the item is
    // back.
    EXPECT_EQ(Guids(Query(store, L"Item")), std::vector<std::wstring>{GuidOf(item)});

    CComVariant schema, is;
    ASSERT_EQ(S_OK, Invoke(store, L"Schema", DISPATCH_PROPERTYGET, {}, &schema));
    ASSERT_EQ(S_OK, Invoke(Object(schema), L"IsOfType", DISPATCH_METHOD,
                           {CComVariant(static_cast<IUnknown*>(item.p)), Text(L"Item")}, &is));
    ASSERT_EQ(is.vt, VT_BOOL);
    // VARIANT_TRUE is -1, so the result is compared with VARIANT_FALSE and not with 1.
    EXPECT_NE(is.boolVal, VARIANT_FALSE);
}

TEST_F(ModuleDispatchTest, AFailureReachesTheLateBoundCallerAsAnExceptionWithTheStoresCode) {
    auto store = OpenStore(Folder());
    CComVariant result;
    EXCEPINFO exception{};
    // Invoke itself reports only that an exception occurred; the store's own code is in scode. The
    // filter stops after "=", where a value is required.
    EXPECT_EQ(DISP_E_EXCEPTION,
              Invoke(store, L"Query", DISPATCH_METHOD, {Text(L"Item"), Text(L"Item.Title = ")},
                     &result, &exception));
    EXPECT_EQ(exception.scode, KDS_E_SYNTAX);
    ASSERT_TRUE(exception.bstrDescription);
    EXPECT_NE(std::wstring(exception.bstrDescription).find(L"position"), std::wstring::npos);
    // The test passed its own EXCEPINFO, so freeing the strings falls to it. SysFreeString accepts
    // null.
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
}

}  // namespace
