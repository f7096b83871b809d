/*
 * Checks that a failing COM method leaves a description, source and interface id for its caller to
 * read. CReporter raises errors through its inherited Error function, and TakeErrorInfo turns the
 * thread's error object into a Reported that is easy to compare. GetErrorInfo also clears the
 * thread's error object, so each error must be read once, right after it is raised.
 */
#include <gtest/gtest.h>

#include <string>

#include "AtlTestSupport.h"
#include "PlatformFolder.h"
#include "atl/Com.h"
#include "atl/ComBSTR.h"
#include "atl/ComPtr.h"
#include "atl/Registrar.h"
#include "platform/Com.h"

namespace {

// The registration script further down repeats this id as text, so the two must be changed
// together.
constexpr CLSID CLSID_Reporter = MakeGUID("A1B2C3D4-0002-4000-8000-0000000000E1");

class ATL_NO_VTABLE CReporter : public CComObjectRootEx<CComMultiThreadModel>,
                                public CComCoClass<CReporter, &CLSID_Reporter>,
                                public ISupportErrorInfoImpl<&IID_ITestFoo>,
                                public ITestFoo {
public:
    DECLARE_NO_REGISTRY()
    BEGIN_COM_MAP(CReporter)
    COM_INTERFACE_ENTRY(ITestFoo)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()
    STDMETHOD(Foo)(LONG*) override { return Error(L"it failed", IID_ITestFoo, E_ACCESSDENIED); }
};

struct Reported {
    HRESULT hr;
    std::wstring source;
    std::wstring description;
    GUID iid;
};

// The failing call is written as the argument, so it has already run and set the error object when
// this body starts.
Reported TakeErrorInfo(HRESULT hr) {
    // The question marks tell a missing error object apart from one whose strings are empty.
    Reported r{hr, L"?", L"?", GUID_NULL};
    CComPtr<IErrorInfo> info;
    EXPECT_EQ(S_OK, GetErrorInfo(0, &info));
    if (!info) return r;
    CComBSTR source, description;
    info->GetSource(&source);
    info->GetDescription(&description);
    info->GetGUID(&r.iid);
    // A null BSTR means an empty string, but std::wstring cannot be built from a null pointer.
    r.source = source.m_str ? source.m_str : L"";
    r.description = description.m_str ? description.m_str : L"";
    return r;
}

class ErrorReportingTest : public testsupport::PlatformTest {};

}  // namespace

TEST_F(ErrorReportingTest, ErrorSetsDescriptionInterfaceAndReturnsTheCode) {
    struct Case {
        HRESULT given;
        // A code of 0 would report success to the caller, so Error replaces it with
        // DISP_E_EXCEPTION.
        HRESULT expected;
    } cases[] = {{E_ACCESSDENIED, E_ACCESSDENIED}, {0, DISP_E_EXCEPTION}};
    for (const Case& c : cases) {
        Reported r = TakeErrorInfo(CReporter::Error(L"wide text", IID_ITestBar, c.given));
        EXPECT_EQ(c.expected, r.hr);
        EXPECT_EQ(L"wide text", r.description);
        EXPECT_EQ(IID_ITestBar, r.iid);
        EXPECT_EQ(L"", r.source);  // the class has no registered ProgID
    }
    Reported narrow = TakeErrorInfo(CReporter::Error("narrow ü"));
    EXPECT_EQ(DISP_E_EXCEPTION, narrow.hr);
    EXPECT_EQ(L"narrow ü", narrow.description);
    EXPECT_EQ(GUID_NULL, narrow.iid);
}

TEST_F(ErrorReportingTest, SourceIsTheRegisteredProgID) {
    CRegObject registrar;
    // Error looks up the ProgID under the class's CLSID key, so this entry is all that changes the
    // source from empty to a name.
    ASSERT_EQ(S_OK, registrar.StringRegister(LR"(HKCR { NoRemove CLSID {
        {A1B2C3D4-0002-4000-8000-0000000000E1} { ProgID = s 'Corvane.Reporter.1' } } })"));
    Reported r = TakeErrorInfo(CReporter::Error(L"x", IID_ITestFoo));
    EXPECT_EQ(L"Corvane.Reporter.1", r.source);
}

TEST_F(ErrorReportingTest, MethodFailureCarriesErrorInfoForItsSupportedInterface) {
    CComPtr<ITestFoo> foo;
    ASSERT_EQ(S_OK, CReporter::CreateInstance(&foo));
    LONG value = 0;
    Reported r = TakeErrorInfo(foo->Foo(&value));
    EXPECT_EQ(E_ACCESSDENIED, r.hr);
    EXPECT_EQ(L"it failed", r.description);
    CComQIPtr<ISupportErrorInfo> support(foo);
    ASSERT_TRUE(support != nullptr);
    EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(IID_ITestFoo));
    // S_FALSE tells a client not to rely on error information for failures of this interface.
    EXPECT_EQ(S_FALSE, support->InterfaceSupportsErrorInfo(IID_ITestBar));
}
