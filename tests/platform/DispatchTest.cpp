// IDispatch served from a bound type-library table: names to ids, argument conversion
// and ordering, optional and default arguments, results, properties, by-reference
// arguments, every failure a bad call gets, and error information as EXCEPINFO.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "PlatformFolder.h"
#include "atl/DispatchImpl.h"
#include "platform/Com.h"
#include "platform/Host.h"
#include "platform/Module.h"
#include "platform/TypeLib.h"

// Checks late-bound calls end to end: a table describes some interfaces and binds their methods,
// TestObjectT implements them, and the tests call it through IDispatch with VARIANT arguments.
// Call turns a list of Var values into DISPPARAMS and collects the HRESULT, result, argument index
// and EXCEPINFO in an Outcome, which frees them. The table has to be registered before an object
// resolves names or invokes. Later tests take the same path with a type info loaded from a file
// and with an object created in another module. Test objects live on the stack, so their Release
// counts down without deleting.
struct ITlbItem : IUnknown {
    STDMETHOD(GetName)(BSTR* pName) = 0;
};
CORVANE_DEFINE_IID(ITlbItem, "A3F0C2D1-6E4B-4F7A-9C1D-2B3E4F5A6B01");

// A base with one method of its own, so that name lookup and Invoke on ITlbTest must also reach a
// member described in another table entry, Ping with id 100.
struct ITlbBase : IDispatch {
    STDMETHOD(Ping)(LONG* pnValue) = 0;
};
CORVANE_DEFINE_IID(ITlbBase, "A3F0C2D1-6E4B-4F7A-9C1D-2B3E4F5A6B02");

// The table in TestLibrary repeats these values as LONG constants, so a change here has to be made
// there too.
enum ETlbMode { ETlbMode_Slow = 1, ETlbMode_Fast = 2 };

// The parameter types differ on purpose: integers of several widths and signs, floating point,
// dates, strings, objects, an enumeration and VARIANTs, by value and by pointer. Each method has a
// matching row in TestLibrary whose parameters must agree in order and type with the signature
// here, since a call is converted by the row and then made on the C++ method.
struct ITlbTest : ITlbBase {
    STDMETHOD(Init)(ITlbItem* piItem, VARIANT nFlags) = 0;
    STDMETHOD(Sum)(LONG nA, SHORT nB, BYTE nC, LONGLONG nD, ULONG nE, LONG* pnTotal) = 0;
    STDMETHOD(Scale)(double dValue, FLOAT fFactor, DATE dtWhen, double* pdResult) = 0;
    STDMETHOD(Concat)(BSTR strA, BSTR strB, BSTR* pstrResult) = 0;
    STDMETHOD(get_Enabled)(VARIANT_BOOL* pbEnabled) = 0;
    STDMETHOD(put_Enabled)(VARIANT_BOOL bEnabled) = 0;
    STDMETHOD(Echo)(ITlbItem* piItem, ITlbItem** ppiItem) = 0;
    STDMETHOD(Self)(ITlbTest** ppiSelf) = 0;
    STDMETHOD(Bump)(LONG* pnValue) = 0;
    STDMETHOD(Fail)(LONG hr, BSTR strDescription) = 0;
    STDMETHOD(SetMode)(ETlbMode eMode, LONG* pnPrevious) = 0;
    STDMETHOD(Touch)(VARIANT* pvarValue) = 0;
    STDMETHOD(Defaults)(LONG nCount, BSTR strText, BSTR* pstrResult) = 0;
};
CORVANE_DEFINE_IID(ITlbTest, "A3F0C2D1-6E4B-4F7A-9C1D-2B3E4F5A6B03");

namespace {

using namespace platform::typelib;

constexpr GUID kTestLibId = MakeGUID("A3F0C2D1-6E4B-4F7A-9C1D-2B3E4F5A6B00");
// Describes IUnbound, which exists as a table entry with no C++ interface behind it and so nothing
// to bind.
constexpr IID kIidUnbound = MakeGUID("A3F0C2D1-6E4B-4F7A-9C1D-2B3E4F5A6B04");

// Builds the description once, on the first call, and returns the same object from then on. The
// two Enabled rows share id 5 and differ in kind, so the flags passed to Invoke decide whether the
// getter or the setter runs. ParamRetVal marks the pointer that becomes the call's result instead
// of an argument the caller passes: Sum has six parameters but takes five arguments. ITlbItem and
// IUnbound have rows without an invoke binding.
const Library& TestLibrary() {
    // Serves both as the type of an object argument and, wrapped in Ptr, as the type of the object
    // Echo returns.
    const Type item = InterfacePtr(L"ITlbItem", IID_ITlbItem);
    const WORD dual = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
    static const Library
        lib{.libid = kTestLibId,
            .name = L"TlbTestLib",
            .types =
                {
                    {.kind = TKIND_ENUM,
                     .name = L"ETlbMode",
                     .members = {{L"ETlbMode_Slow", LONG(1)}, {L"ETlbMode_Fast", LONG(2)}}},
                    {.kind = TKIND_INTERFACE,
                     .name = L"ITlbItem",
                     .guid = IID_ITlbItem,
                     .flags = TYPEFLAG_FOLEAUTOMATION,
                     .impls = {BaseIUnknown},
                     .methods = {{.name = L"GetName",
                                  .id = 0x60010000,
                                  .params = {{L"pName", Ptr(VT_BSTR), ParamRetVal}}}}},
                    {.kind = TKIND_INTERFACE,
                     .name = L"ITlbBase",
                     .guid = IID_ITlbBase,
                     .flags = dual,
                     .impls = {BaseIDispatch},
                     .methods = {{.name = L"Ping",
                                  .id = 100,
                                  .params = {{L"pnValue", Ptr(VT_I4), ParamRetVal}},
                                  .invoke = Bind<&ITlbBase::Ping>()}}},
                    {.kind = TKIND_INTERFACE,
                     .name = L"ITlbTest",
                     .guid = IID_ITlbTest,
                     .flags = dual,
                     .impls = {{L"ITlbBase", IID_ITlbBase}},
                     .methods =
                         {
                             {.name = L"Init",
                              .id = 1,
                              .params = {{L"piItem", item}, {L"nFlags", VT_VARIANT, ParamOptional}},
                              .invoke = Bind<&ITlbTest::Init>()},
                             {.name = L"Sum",
                              .id = 2,
                              .params = {{L"nA", VT_I4},
                                         {L"nB", VT_I2},
                                         {L"nC", VT_UI1},
                                         {L"nD", VT_I8},
                                         {L"nE", VT_UI4},
                                         {L"pnTotal", Ptr(VT_I4), ParamRetVal}},
                              .invoke = Bind<&ITlbTest::Sum>()},
                             {.name = L"Scale",
                              .id = 3,
                              .params = {{L"dValue", VT_R8},
                                         {L"fFactor", VT_R4},
                                         {L"dtWhen", VT_DATE},
                                         {L"pdResult", Ptr(VT_R8), ParamRetVal}},
                              .invoke = Bind<&ITlbTest::Scale>()},
                             {.name = L"Concat",
                              .id = 4,
                              .params = {{L"strA", VT_BSTR},
                                         {L"strB", VT_BSTR},
                                         {L"pstrResult", Ptr(VT_BSTR), ParamRetVal}},
                              .invoke = Bind<&ITlbTest::Concat>()},
                             {.name = L"Enabled",
                              .id = 5,
                              .kind = INVOKE_PROPERTYGET,
                              .params = {{L"pbEnabled", Ptr(VT_BOOL), ParamRetVal}},
                              .invoke = Bind<&ITlbTest::get_Enabled>()},
                             {.name = L"Enabled",
                              .id = 5,
                              .kind = INVOKE_PROPERTYPUT,
                              .params = {{L"", VT_BOOL}},
                              .invoke = Bind<&ITlbTest::put_Enabled>()},
                             {.name = L"Echo",
                              .id = 6,
                              .params = {{L"piItem", item}, {L"ppiItem", Ptr(item), ParamRetVal}},
                              .invoke = Bind<&ITlbTest::Echo>()},
                             {.name = L"Self",
                              .id = 7,
                              .params = {{L"ppiSelf", Ptr(InterfacePtr(L"ITlbTest", IID_ITlbTest)),
                                          ParamRetVal}},
                              .invoke = Bind<&ITlbTest::Self>()},
                             {.name = L"Bump",
                              .id = 8,
                              .params = {{L"pnValue", Ptr(VT_I4), ParamInOut}},
                              .invoke = Bind<&ITlbTest::Bump>()},
                             {.name = L"Fail",
                              .id = 9,
                              .params = {{L"hr", VT_I4}, {L"strDescription", VT_BSTR}},
                              .invoke = Bind<&ITlbTest::Fail>()},
                             {.name = L"SetMode",
                              .id = 10,
                              .params = {{L"eMode", EnumType(L"ETlbMode")},
                                         {L"pnPrevious", Ptr(VT_I4), ParamRetVal}},
                              .invoke = Bind<&ITlbTest::SetMode>()},
                             {.name = L"Touch",
                              .id = 11,
                              .params = {{L"pvarValue", Ptr(VT_VARIANT), ParamInOut}},
                              .invoke = Bind<&ITlbTest::Touch>()},
                             {.name = L"Defaults",
                              .id = 12,
                              .params = {{L"nCount", VT_I4, ParamDefault, LONG(7)},
                                         {L"strText", VT_BSTR, ParamDefault, std::wstring(L"x")},
                                         {L"pstrResult", Ptr(VT_BSTR), ParamRetVal}},
                              .invoke = Bind<&ITlbTest::Defaults>()},
                         }},
                    {.kind = TKIND_INTERFACE,
                     .name = L"IUnbound",
                     .guid = kIidUnbound,
                     .flags = dual,
                     .impls = {BaseIDispatch},
                     .methods = {{.name = L"Nothing", .id = 1}}},
                }};
    return lib;
}

// Initialised with the program's other namespace-scope objects, ahead of the test bodies. Its
// initialiser calls TestLibrary, so the function's static is complete before this object is and is
// destroyed after it.
const LibraryRegistration g_registration(TestLibrary());

// Takes ownership of the string and frees it, so the caller must not use or free it afterwards.
// SysStringLen gives the length, which keeps embedded null characters, and a null BSTR yields an
// empty string.
std::wstring Take(BSTR b) {
    std::wstring s = b ? std::wstring(b, SysStringLen(b)) : std::wstring();
    SysFreeString(b);
    return s;
}

// The object argument that does have the expected interface. The count starts at 1 for the test's
// own hold and Release never deletes, so an Item has to outlive whatever still holds a reference
// to it.
class Item final : public ITlbItem {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_ITlbItem) {
            *ppv = static_cast<ITlbItem*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }  // lives on the test's stack
    STDMETHODIMP GetName(BSTR* pName) override {
        *pName = SysAllocString(L"item");
        return S_OK;
    }
    std::atomic<ULONG> refs{1};
};

// Not an item: QueryInterface for ITlbItem fails.
class Stranger final : public IUnknown {
public:
    // Succeeds for IUnknown alone, so the object can travel in a VT_UNKNOWN argument and is turned
    // down when ITlbItem is asked for. BadCallsFailWithTheMatchingCode expects a type mismatch
    // from that.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = riid == IID_IUnknown ? this : nullptr;
        if (*ppv) AddRef();
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    // Constant counts are enough, as nothing is freed when the last reference goes; the test's
    // stack owns the object.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
};

// The target of the calls. IDispatchImpl supplies the IDispatch methods and this class supplies
// the rest, recording what arrived in public fields for the tests to read. The library id is a
// template parameter so that another argument gives a separate class with the same behaviour,
// which the threads test uses.
template <const GUID* plibid>
class TestObjectT final : public IDispatchImpl<ITlbTest, &IID_ITlbTest, plibid, 1, 0> {
public:
    // Drops what the last Init kept. A stored item must still be alive here, which matters when
    // the item is declared after the object and so is destroyed before it.
    ~TestObjectT() {
        VariantClear(&lastFlags);
        if (lastItem) lastItem->Release();
    }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        // One pointer answers for the four ids because ITlbTest, ITlbBase, IDispatch and IUnknown
        // form a single chain of inheritance.
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_ITlbBase ||
            riid == IID_ITlbTest) {
            *ppv = static_cast<ITlbTest*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }

    STDMETHODIMP Ping(LONG* pnValue) override {
        *pnValue = 100;
        return S_OK;
    }
    // Keeps its own reference and its own copy of the flags, because the caller still owns both
    // arguments and clears them after the call. The old item is released before the new one is
    // counted, so passing the same item twice relies on Item::Release not deleting.
    STDMETHODIMP Init(ITlbItem* piItem, VARIANT nFlags) override {
        if (lastItem) lastItem->Release();
        lastItem = piItem;
        if (piItem) piItem->AddRef();
        VariantClear(&lastFlags);
        return VariantCopy(&lastFlags, &nFlags);
    }
    // Five integer types in one signature make each argument need its own conversion. The addition
    // is 64 bits wide from nD on and is narrowed to LONG at the end, so totals are expected to fit
    // in a LONG.
    STDMETHODIMP Sum(LONG nA, SHORT nB, BYTE nC, LONGLONG nD, ULONG nE, LONG* pnTotal) override {
        *pnTotal = static_cast<LONG>(nA + nB + nC + nD + nE);
        return S_OK;
    }
    STDMETHODIMP Scale(double dValue, FLOAT fFactor, DATE dtWhen, double* pdResult) override {
        *pdResult = dValue * fFactor + dtWhen;
        return S_OK;
    }
    STDMETHODIMP Concat(BSTR strA, BSTR strB, BSTR* pstrResult) override {
        // A null BSTR counts as an empty string by convention, so null is replaced before a
        // std::wstring is built from it.
        std::wstring s = std::wstring(strA ? strA : L"") + (strB ? strB : L"");
        *pstrResult = SysAllocString(s.c_str());
        return S_OK;
    }
    STDMETHODIMP get_Enabled(VARIANT_BOOL* pbEnabled) override {
        *pbEnabled = enabled;
        return S_OK;
    }
    STDMETHODIMP put_Enabled(VARIANT_BOOL bEnabled) override {
        enabled = bEnabled;
        return S_OK;
    }
    STDMETHODIMP Echo(ITlbItem* piItem, ITlbItem** ppiItem) override {
        *ppiItem = piItem;
        // The returned pointer is a reference of its own, which the caller releases apart from the
        // argument it passed in.
        if (piItem) piItem->AddRef();
        return S_OK;
    }
    STDMETHODIMP Self(ITlbTest** ppiSelf) override {
        *ppiSelf = this;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP Bump(LONG* pnValue) override {
        ++*pnValue;
        return S_OK;
    }
    // Returns the code it is given, and leaves error information on the calling thread only when
    // the description is not empty. The two cases let a test compare a failure that has error
    // information with a bare one.
    STDMETHODIMP Fail(LONG hr, BSTR strDescription) override {
        if (strDescription && *strDescription) {
            ICreateErrorInfo* create = nullptr;
            if (SUCCEEDED(CreateErrorInfo(&create))) {
                create->SetSource(const_cast<LPOLESTR>(L"TlbTest"));
                create->SetDescription(strDescription);
                IErrorInfo* info = nullptr;
                create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
                // SetErrorInfo takes a reference of its own, so both local pointers are released
                // right after it.
                SetErrorInfo(0, info);
                info->Release();
                create->Release();
            }
        }
        return hr;
    }
    STDMETHODIMP SetMode(ETlbMode eMode, LONG* pnPrevious) override {
        *pnPrevious = mode;
        mode = eMode;
        return S_OK;
    }
    // Clears the caller's VARIANT before overwriting it, so the caller must pass an initialised
    // one: clearing random bytes could free a pointer that was never allocated.
    STDMETHODIMP Touch(VARIANT* pvarValue) override {
        VariantClear(pvarValue);
        pvarValue->vt = VT_I4;
        pvarValue->lVal = 42;
        return S_OK;
    }
    // Builds the text followed by the count, so 7 and "x" give "x7" and a test can see which of
    // the two values came from a default. strText must not be null; when the argument is left out,
    // the table's default text fills it.
    STDMETHODIMP Defaults(LONG nCount, BSTR strText, BSTR* pstrResult) override {
        *pstrResult = SysAllocString((std::wstring(strText) + std::to_wstring(nCount)).c_str());
        return S_OK;
    }

    std::atomic<ULONG> refs{1};
    ITlbItem* lastItem = nullptr;
    // Zeroed, which is VT_EMPTY, so the first VariantClear in Init or in the destructor finds
    // nothing to free.
    VARIANT lastFlags{};
    VARIANT_BOOL enabled = VARIANT_FALSE;
    ETlbMode mode = ETlbMode_Slow;
};
using TestObject = TestObjectT<&kTestLibId>;

// A VARIANT that owns its value, for tables of arguments.
class Var {
public:
    Var() { VariantInit(&v); }
    // Starts from an initialised VARIANT because VariantCopy clears its destination first. Strings
    // are duplicated and objects get another reference, so copies made by the argument vectors are
    // freed independently. A by-reference value copies just the pointer.
    Var(const Var& o) : Var() { VariantCopy(&v, &o.v); }
    Var& operator=(const Var&) = delete;
    ~Var() { VariantClear(&v); }

    // Sets the type first and then lets the callback store the value in the matching union member.
    // The callback hands over ownership: a string or object it stores is released by the Var's
    // destructor.
    static Var Of(VARTYPE vt, auto set) {
        Var x;
        x.v.vt = vt;
        set(x.v);
        return x;
    }
    static Var I4(LONG n) {
        return Of(VT_I4, [n](VARIANT& v) { v.lVal = n; });
    }
    static Var Str(const wchar_t* s) {
        return Of(VT_BSTR, [s](VARIANT& v) { v.bstrVal = SysAllocString(s); });
    }
    static Var R8(double d) {
        return Of(VT_R8, [d](VARIANT& v) { v.dblVal = d; });
    }
    static Var Date(double d) {
        return Of(VT_DATE, [d](VARIANT& v) { v.date = d; });
    }
    static Var Bool(bool b) {
        return Of(VT_BOOL, [b](VARIANT& v) { v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE; });
    }
    static Var Unknown(IUnknown* p) {
        // Balances the Release that VariantClear makes when the Var is destroyed; the caller keeps
        // its own reference.
        if (p) p->AddRef();
        return Of(VT_UNKNOWN, [p](VARIANT& v) { v.punkVal = p; });
    }
    // Holds a pointer to the caller's variable, which must outlive the Var. Clearing a VT_BYREF
    // value does not touch what it points to.
    static Var RefI4(LONG* p) {
        return Of(VT_BYREF | VT_I4, [p](VARIANT& v) { v.plVal = p; });
    }
    static Var RefVariant(VARIANT* p) {
        return Of(VT_BYREF | VT_VARIANT, [p](VARIANT& v) { v.pvarVal = p; });
    }
    // The Automation convention for an argument left out in the middle of a list: VT_ERROR with
    // DISP_E_PARAMNOTFOUND. It lets a later argument be given while this one takes its default.
    static Var Missing() {
        return Of(VT_ERROR, [](VARIANT& v) { v.scode = DISP_E_PARAMNOTFOUND; });
    }

    VARIANT v;
};

// Everything one Invoke hands back. Call fills it through a reference, so the three EXCEPINFO
// strings have one owner, whose destructor frees them; SysFreeString accepts the null ones. Use a
// new Outcome for each call, since old strings would be overwritten without being freed.
struct Outcome {
    HRESULT hr;
    Var result;
    // A value no argument index has, so a test can tell that Invoke reported no position.
    UINT argErr = ~0u;
    EXCEPINFO excep{};
    ~Outcome() {
        SysFreeString(excep.bstrSource);
        SysFreeString(excep.bstrDescription);
        SysFreeString(excep.bstrHelpFile);
    }
};

// Calls with the arguments given in parameter order; rgvarg gets them last first.
void Call(IDispatch* d, DISPID id, WORD flags, const std::vector<Var>& args, Outcome& out,
          bool namedPut = false) {
    // Plain structure copies that own nothing: the strings and objects still belong to args, so
    // these VARIANTs must not be cleared.
    std::vector<VARIANT> rgvarg(args.size());
    // With three arguments, args[0] goes to rgvarg[2] and args[2] to rgvarg[0]. The argument index
    // in an Outcome follows this reversed order, not the parameter order.
    for (size_t i = 0; i < args.size(); ++i) rgvarg[args.size() - 1 - i] = args[i].v;
    // A property put names its new value with this id. The names apply to the front of rgvarg, so
    // it is the last argument given that is named.
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS dp{rgvarg.data(), namedPut ? &put : nullptr, static_cast<UINT>(args.size()),
                  namedPut ? 1u : 0u};
    out.hr = d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &dp, &out.result.v, &out.excep,
                       &out.argErr);
}

DISPID IdOf(IDispatch* d, const wchar_t* name) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    // Not the id of a member in the table, so a lookup that leaves the output unwritten does not
    // pass for a real id.
    DISPID id = 12345;
    EXPECT_EQ(S_OK, d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id)) << name;
    return id;
}

// Compares type before value, so a number returned with another VARTYPE counts as different even
// when it is equal. Strings must not be null. Types without a case are compared over the full
// eight bytes of llVal.
bool SameValue(const VARIANT& a, const VARIANT& b) {
    if (a.vt != b.vt) return false;
    switch (a.vt) {
        case VT_EMPTY:
            return true;
        case VT_BSTR:
            return std::wstring(a.bstrVal) == b.bstrVal;
        case VT_R8:
        case VT_DATE:
            return a.dblVal == b.dblVal;
        case VT_BOOL:
            return a.boolVal == b.boolVal;
        case VT_I4:
            return a.lVal == b.lVal;
        default:
            return a.llVal == b.llVal;
    }
}

// Text for failure messages: the type number, then the value if it converts to a string. A value
// that does not convert still shows its type. Take frees the converted string, so text needs no
// VariantClear.
std::wstring Describe(const VARIANT& v) {
    VARIANT text;
    VariantInit(&text);
    std::wstring s = L"vt " + std::to_wstring(v.vt);
    if (SUCCEEDED(VariantChangeType(&text, &v, 0, VT_BSTR))) s += L" " + Take(text.bstrVal);
    return s;
}

// ---- Names ------------------------------------------------------------------------------

TEST(Dispatch, NamesResolveInAnyCaseWithTheirParameters) {
    TestObject object;
    // The first name is the member and the rest are its parameters, whose ids are zero-based
    // positions: in Sum, nE is the fifth parameter and gets 4. One unknown name fails the call but
    // the others are still resolved, as in 2, DISPID_UNKNOWN, 4. When the member itself is
    // unknown, its parameters cannot be found either. "Nothing" does exist in the library, but on
    // IUnbound, so it must not be found here.
    struct Case {
        std::vector<const wchar_t*> names;
        HRESULT hr;
        std::vector<DISPID> ids;
    } cases[] = {
        {{L"Sum"}, S_OK, {2}},
        {{L"sUM"}, S_OK, {2}},
        {{L"CONCAT", L"strb", L"STRA"}, S_OK, {4, 1, 0}},
        {{L"ping"}, S_OK, {100}},  // from the base interface
        {{L"enabled"}, S_OK, {5}},
        {{L"Nothing"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN}},
        {{L"Sum", L"nZ", L"nE"}, DISP_E_UNKNOWNNAME, {2, DISPID_UNKNOWN, 4}},
        {{L"Missing", L"nA"}, DISP_E_UNKNOWNNAME, {DISPID_UNKNOWN, DISPID_UNKNOWN}},
    };
    for (const Case& c : cases) {
        // Filled with a number that is not expected anywhere, so an entry left unwritten fails the
        // comparison.
        std::vector<DISPID> ids(c.names.size(), 12345);
        std::vector<LPOLESTR> names;
        for (const wchar_t* n : c.names) names.push_back(const_cast<LPOLESTR>(n));
        EXPECT_EQ(c.hr, object.GetIDsOfNames(IID_NULL, names.data(),
                                             static_cast<UINT>(names.size()), 0, ids.data()))
            << platform::ToUtf8(c.names[0]);
        EXPECT_EQ(c.ids, ids) << platform::ToUtf8(c.names[0]);
    }
    // The interface id argument is reserved and must be IID_NULL, so even a valid name is refused
    // with another one.
    LPOLESTR name = const_cast<LPOLESTR>(L"Sum");
    DISPID id;
    EXPECT_EQ(DISP_E_UNKNOWNINTERFACE, object.GetIDsOfNames(IID_ITlbTest, &name, 1, 0, &id));
}

TEST(Dispatch, OffersOneTypeInfoOfTheDualInterface) {
    TestObject object;
    UINT count = 0;
    ASSERT_EQ(S_OK, object.GetTypeInfoCount(&count));
    EXPECT_EQ(1u, count);
    ITypeInfo* info = nullptr;
    ASSERT_EQ(S_OK, object.GetTypeInfo(0, 0, &info));
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
    EXPECT_EQ(IID_ITlbTest, attr->guid);
    // The table gives the interface as TKIND_INTERFACE with the dual flag; the type info offered
    // to clients shows its dispatch side.
    EXPECT_EQ(TKIND_DISPATCH, attr->typekind);
    // The getter and setter of Enabled count as two functions, although they share a name and an
    // id.
    EXPECT_EQ(14, attr->cFuncs);  // Ping and its own thirteen
    info->ReleaseTypeAttr(attr);
    info->Release();
    // Index 0 is the only valid one. info still holds the pointer released above, so the next
    // check shows that a failed call overwrites it with null.
    EXPECT_EQ(DISP_E_BADINDEX, object.GetTypeInfo(1, 0, &info));
    EXPECT_EQ(nullptr, info);
}

// ---- Calls --------------------------------------------------------------------------------

TEST(Dispatch, InvokesByNameConvertingEveryArgumentType) {
    TestObject object;
    LONG byRef = 20;
    // Expected values can be followed through the target: 10 - 2 + 3 + 4 + 0 is 15, with false
    // converted to zero, and 1.5 * 2 + 0.25 is 3.25, which binary floating point holds exactly.
    // SetMode returns the previous mode, so it yields ETlbMode_Slow because the object is new and
    // no earlier row changes the mode.
    struct Case {
        const char* what;
        const wchar_t* member;
        std::vector<Var> args;
        Var expected;
    } cases[] = {
        {"integers",
         L"Sum",
         {Var::I4(1), Var::I4(2), Var::I4(3), Var::I4(4), Var::I4(5)},
         Var::I4(15)},
        {"strings as numbers",
         L"Sum",
         {Var::Str(L"10"), Var::Str(L"-2"), Var::R8(3), Var::Str(L"4"), Var::Bool(false)},
         Var::I4(15)},
        {"by-reference value",
         L"Sum",
         {Var::RefI4(&byRef), Var::I4(0), Var::I4(0), Var::I4(0), Var::I4(0)},
         Var::I4(20)},
        {"floating point and date",
         L"Scale",
         {Var::R8(1.5), Var::Str(L"2"), Var::Date(0.25)},
         Var::R8(3.25)},
        {"strings", L"Concat", {Var::I4(1), Var::Str(L"x")}, Var::Str(L"1x")},
        {"base interface member", L"Ping", {}, Var::I4(100)},
        {"enumeration", L"SetMode", {Var::I4(ETlbMode_Fast)}, Var::I4(ETlbMode_Slow)},
        {"defaults when left out", L"Defaults", {}, Var::Str(L"x7")},
        {"default for the rest", L"Defaults", {Var::I4(3)}, Var::Str(L"x3")},
        {"default for a missing one",
         L"Defaults",
         {Var::Missing(), Var::Str(L"y")},
         Var::Str(L"y7")},
    };
    for (const Case& c : cases) {
        Outcome out;
        Call(&object, IdOf(&object, c.member), DISPATCH_METHOD, c.args, out);
        // Stops at the first failed call, since its result would hold nothing worth comparing.
        ASSERT_EQ(S_OK, out.hr) << c.what;
        EXPECT_TRUE(SameValue(c.expected.v, out.result.v))
            << c.what << ": " << platform::ToUtf8(Describe(out.result.v));
    }
}

TEST(Dispatch, LeftOutOptionalArgumentArrivesAsTheMissingVariant) {
    TestObject object;
    Item item;
    Outcome out;
    Call(&object, 1, DISPATCH_METHOD, {Var::Unknown(&item)}, out);
    ASSERT_EQ(S_OK, out.hr);
    EXPECT_EQ(&item, object.lastItem);
    EXPECT_EQ(VT_ERROR, object.lastFlags.vt);
    EXPECT_EQ(DISP_E_PARAMNOTFOUND, object.lastFlags.scode);
    // Init has no ParamRetVal parameter, so a successful call leaves the result empty.
    EXPECT_EQ(VT_EMPTY, out.result.v.vt);

    Outcome given;
    // Besides checking the null object, this makes Init let go of item. item is declared after
    // object and is destroyed first, so the object must not still hold it when its destructor
    // runs.
    Call(&object, 1, DISPATCH_METHOD, {Var(), Var::I4(32)}, given);
    ASSERT_EQ(S_OK, given.hr);
    EXPECT_EQ(nullptr, object.lastItem);  // an empty argument is a null object
    EXPECT_EQ(VT_I4, object.lastFlags.vt);
    EXPECT_EQ(32, object.lastFlags.lVal);
}

// The variant type follows the declared interface: ITlbItem derives from IUnknown alone and comes
// back as VT_UNKNOWN, while ITlbTest derives from IDispatch and comes back as VT_DISPATCH. The
// results own references and are declared after the objects, so they are released while the
// objects still exist.
TEST(Dispatch, ObjectResultsComeBackAsUnknownOrDispatch) {
    TestObject object;
    Item item;
    Outcome echo;
    Call(&object, 6, DISPATCH_METHOD, {Var::Unknown(&item)}, echo);
    ASSERT_EQ(S_OK, echo.hr);
    ASSERT_EQ(VT_UNKNOWN, echo.result.v.vt);
    EXPECT_EQ(static_cast<IUnknown*>(&item), echo.result.v.punkVal);

    Outcome self;
    Call(&object, 7, DISPATCH_METHOD, {}, self);
    ASSERT_EQ(S_OK, self.hr);
    ASSERT_EQ(VT_DISPATCH, self.result.v.vt);
    EXPECT_EQ(static_cast<IDispatch*>(&object), self.result.v.pdispVal);
}

TEST(Dispatch, PropertyPutThenGetRoundTrips) {
    TestObject object;
    Outcome put;
    Call(&object, 5, DISPATCH_PROPERTYPUT, {Var::I4(1)}, put, /*namedPut=*/true);
    ASSERT_EQ(S_OK, put.hr);
    // The argument was the integer 1, but the setter must receive VARIANT_TRUE, which is -1;
    // copying the number unchanged would fail here.
    EXPECT_EQ(VARIANT_TRUE, object.enabled);
    // Scripting clients ask for a method or a property at once.
    Outcome get;
    Call(&object, 5, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}, get);
    ASSERT_EQ(S_OK, get.hr);
    ASSERT_EQ(VT_BOOL, get.result.v.vt);
    EXPECT_EQ(VARIANT_TRUE, get.result.v.boolVal);
}

TEST(Dispatch, ByReferenceArgumentsAreWrittenThrough) {
    TestObject object;
    LONG n = 5;
    Outcome bump;
    Call(&object, 8, DISPATCH_METHOD, {Var::RefI4(&n)}, bump);
    ASSERT_EQ(S_OK, bump.hr);
    EXPECT_EQ(6, n);

    VARIANT target;
    // Needed because Touch clears the VARIANT before writing to it.
    VariantInit(&target);
    Outcome touch;
    Call(&object, 11, DISPATCH_METHOD, {Var::RefVariant(&target)}, touch);
    ASSERT_EQ(S_OK, touch.hr);
    EXPECT_EQ(VT_I4, target.vt);
    EXPECT_EQ(42, target.lVal);
}

TEST(Dispatch, BadCallsFailWithTheMatchingCode) {
    TestObject object;
    Item item;
    Stranger stranger;
    const std::vector<Var> five = {Var::I4(1), Var::I4(2), Var::I4(3), Var::I4(4), Var::I4(5)};
    // A row without an argument position expects argErr to keep its initial value. Otherwise the
    // position counts from the last argument: "abc" is the second of five, so 5 - 1 - 1 gives 3,
    // and 300 is the third, which gives 2. Too many arguments is a count error, while too few is
    // reported as a parameter that is not optional. The row with an empty VARIANT succeeds and
    // marks where conversion is lenient.
    struct Case {
        const char* what;
        DISPID id;
        WORD flags;
        std::vector<Var> args;
        HRESULT hr;
        UINT argErr;
        // Defaulted so that just the row with a named argument has to set it.
        bool namedPut = false;
    } cases[] = {
        {"unknown dispatch id", 999, DISPATCH_METHOD, {}, DISP_E_MEMBERNOTFOUND, ~0u},
        {"method called as property get",
         100,
         DISPATCH_PROPERTYGET,
         {},
         DISP_E_MEMBERNOTFOUND,
         ~0u},
        {"property called as method", 5, DISPATCH_METHOD, {}, DISP_E_MEMBERNOTFOUND, ~0u},
        {"too many arguments",
         2,
         DISPATCH_METHOD,
         {Var::I4(1), Var::I4(2), Var::I4(3), Var::I4(4), Var::I4(5), Var::I4(6)},
         DISP_E_BADPARAMCOUNT,
         ~0u},
        {"required argument left out",
         2,
         DISPATCH_METHOD,
         {Var::I4(1)},
         DISP_E_PARAMNOTOPTIONAL,
         ~0u},
        {"required argument missing",
         9,
         DISPATCH_METHOD,
         {Var::Missing(), Var::Str(L"")},
         DISP_E_PARAMNOTOPTIONAL,
         ~0u},
        {"text that is no number",
         2,
         DISPATCH_METHOD,
         {Var::I4(1), Var::Str(L"abc"), Var::I4(3), Var::I4(4), Var::I4(5)},
         DISP_E_TYPEMISMATCH,
         3},
        {"value too large for a byte",
         2,
         DISPATCH_METHOD,
         {Var::I4(1), Var::I4(2), Var::I4(300), Var::I4(4), Var::I4(5)},
         DISP_E_OVERFLOW,
         2},
        {"object of the wrong interface",
         6,
         DISPATCH_METHOD,
         {Var::Unknown(&stranger)},
         DISP_E_TYPEMISMATCH,
         0},
        {"number for an object", 6, DISPATCH_METHOD, {Var::I4(1)}, DISP_E_TYPEMISMATCH, 0},
        {"value for a by-reference parameter",
         8,
         DISPATCH_METHOD,
         {Var::I4(5)},
         DISP_E_TYPEMISMATCH,
         0},
        {"empty for a number is zero",
         2,
         DISPATCH_METHOD,
         {five[0], five[1], five[2], five[3], Var()},
         S_OK,
         ~0u},
        {"named argument to a method", 2, DISPATCH_METHOD, five, DISP_E_NONAMEDARGS, ~0u, true},
        {"required object left out", 1, DISPATCH_METHOD, {}, DISP_E_PARAMNOTOPTIONAL, ~0u},
    };
    for (const Case& c : cases) {
        Outcome out;
        Call(&object, c.id, c.flags, c.args, out, c.namedPut);
        EXPECT_EQ(c.hr, out.hr) << c.what;
        EXPECT_EQ(c.argErr, out.argErr) << c.what;
        if (FAILED(c.hr)) {
            // A failed call must leave no result behind for the caller to use or free.
            EXPECT_EQ(VT_EMPTY, out.result.v.vt) << c.what;
        }
    }
    // Concat needs two arguments and gets none, so the expected code also shows that the interface
    // id is judged before the arguments.
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(DISP_E_UNKNOWNINTERFACE,
              object.Invoke(4, IID_ITlbTest, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr));
}

TEST(Dispatch, FailureWithErrorInfoBecomesAnException) {
    TestObject object;
    // The cast keeps the bit pattern: the value has its top bit set, so it is a negative, failing
    // HRESULT and fits the LONG that Fail takes.
    const HRESULT failure = static_cast<HRESULT>(0x80045D53u);
    Outcome out;
    Call(&object, 9, DISPATCH_METHOD, {Var::I4(failure), Var::Str(L"went wrong")}, out);
    ASSERT_EQ(DISP_E_EXCEPTION, out.hr);
    EXPECT_EQ(failure, out.excep.scode);
    EXPECT_STREQ(L"went wrong", out.excep.bstrDescription);
    EXPECT_STREQ(L"TlbTest", out.excep.bstrSource);
    IErrorInfo* left = nullptr;
    EXPECT_EQ(S_FALSE, GetErrorInfo(0, &left));  // handed over, not left behind

    // Without error information the method's own code comes back unchanged and EXCEPINFO stays
    // zero. This relies on the check above, that nothing from the first call remains on the
    // thread.
    Outcome plain;
    Call(&object, 9, DISPATCH_METHOD, {Var::I4(E_INVALIDARG), Var::Str(L"")}, plain);
    EXPECT_EQ(E_INVALIDARG, plain.hr);
    EXPECT_EQ(0, plain.excep.scode);
}

TEST(Dispatch, CallsFromManyThreadsAtOnce) {
    // A class of its own, so that the threads also race for the first type info.
    TestObjectT<nullptr> object;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it; the rest is captured by
        // reference and stays alive until the threads are joined. The threads count mismatches in
        // an atomic and leave the assertion to the main thread. Sum and Concat touch no fields of
        // the shared object, so a wrong result would come from the call path and not from the
        // target.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                Outcome out;
                Call(&object, 2, DISPATCH_METHOD,
                     {Var::I4(t), Var::I4(i), Var::I4(1), Var::I4(0), Var::I4(0)}, out);
                // The type is tested before the value is read, here and for the string below, so a
                // failed call is counted without reading the wrong union member.
                if (out.hr != S_OK || out.result.v.vt != VT_I4 || out.result.v.lVal != t + i + 1)
                    ++wrong;
                Outcome text;
                Call(&object, 4, DISPATCH_METHOD, {Var::I4(t), Var::Str(L"-")}, text);
                if (text.hr != S_OK || text.result.v.vt != VT_BSTR ||
                    std::wstring(text.result.v.bstrVal) != std::to_wstring(t) + L"-")
                    ++wrong;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(0, wrong.load());
}

// ---- Type infos read from bytes -------------------------------------------------------------

class DispatchFromFile : public testsupport::PlatformTest {};

// The description comes from a file written out of the same table, while the methods it has to
// call are bound in this process. Calling Concat on a local object shows that the two are joined
// again after loading.
TEST_F(DispatchFromFile, LoadedTypeInfoInvokesThroughTheProcessBindings) {
    std::string path = ScratchDir() + "/tlbtest.tlb";
    ASSERT_TRUE(WriteLibraryFile(TestLibrary(), path));
    ITypeLib* tl = nullptr;
    ASSERT_EQ(S_OK, LoadTypeLib(platform::FromUtf8(path).c_str(), &tl));

    TestObject object;
    ITypeInfo* info = nullptr;
    ASSERT_EQ(S_OK, tl->GetTypeInfoOfGuid(IID_ITlbTest, &info));
    VARIANT args[2];
    // Arguments are stored last first, so this is strA and the string below is strB. The temporary
    // Var is destroyed at the end of the statement, which is harmless for an integer; a string
    // copied this way would already be freed.
    args[1] = Var::I4(7).v;
    args[0].vt = VT_BSTR;
    args[0].bstrVal = SysAllocString(L"!");
    DISPPARAMS dp{args, nullptr, 2, 0};
    Var result;
    IUnknown* self = static_cast<ITlbTest*>(&object);
    ASSERT_EQ(S_OK, info->Invoke(self, 4, DISPATCH_METHOD, &dp, &result.v, nullptr, nullptr));
    EXPECT_STREQ(L"7!", result.v.bstrVal);
    // This array is not a Var, so its string is freed by hand; the integer beside it owns nothing.
    VariantClear(&args[0]);
    info->Release();

    // No module binds this interface: it is described but cannot be called.
    ASSERT_EQ(S_OK, tl->GetTypeInfoOfGuid(kIidUnbound, &info));
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(DISP_E_MEMBERNOTFOUND,
              info->Invoke(self, 1, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr));
    info->Release();
    tl->Release();
}

namespace modules {

// Nothing about the object's class is known here except the exported create function, so names,
// ids and conversions have to come from the object's own IDispatch.
TEST(DispatchModule, CallsAnObjectOfAnotherModuleByName) {
    HMODULE module =
        LoadLibraryW(platform::FromUtf8(CORVANE_BUILD_LIB_DIR "/libtlbtest.so").c_str());
    ASSERT_NE(nullptr, module);
    using Create = HRESULT (*)(IDispatch**);
    auto create = reinterpret_cast<Create>(GetProcAddress(module, "TlbTestCreate"));
    ASSERT_NE(nullptr, create);
    IDispatch* counter = nullptr;
    ASSERT_EQ(S_OK, create(&counter));

    Outcome once;
    Call(counter, IdOf(counter, L"ADD"), DISPATCH_METHOD, {Var::I4(5)}, once);
    ASSERT_EQ(S_OK, once.hr);
    EXPECT_EQ(5, once.result.v.lVal);
    Outcome thrice;
    // The expected 11 is the 5 left by the first call plus 2 taken three times, so it checks that
    // the counter keeps its state and that a second argument is passed on. The first call left
    // that argument out.
    Call(counter, IdOf(counter, L"add"), DISPATCH_METHOD, {Var::I4(2), Var::I4(3)}, thrice);
    ASSERT_EQ(S_OK, thrice.hr);
    EXPECT_EQ(11, thrice.result.v.lVal);
    Outcome name;
    Call(counter, IdOf(counter, L"name"), DISPATCH_PROPERTYGET, {}, name);
    ASSERT_EQ(S_OK, name.hr);
    EXPECT_STREQ(L"counter", name.result.v.bstrVal);

    // The object goes first because the code of its Release lives in the module. The Outcomes
    // above are destroyed after the module is freed, which works because they hold numbers and
    // strings; one holding an object of the module would have to be gone before FreeLibrary.
    counter->Release();
    FreeLibrary(module);
}

}  // namespace modules
}  // namespace
