// The module's class objects and its unload rule.
#include "ModuleTestSupport.h"

namespace moduletest {
namespace {

using DllGetClassObjectFn = HRESULT(REFCLSID, REFIID, LPVOID*);
using DllCanUnloadNowFn = HRESULT();

TEST_F(ModuleTest, ClassOutsideTheObjectMapIsNotAvailableAndGivesNoPointer) {
    auto* getClassObject = Export<DllGetClassObjectFn>("DllGetClassObject");
    ASSERT_NE(getClassObject, nullptr);
    for (const CLSID& clsid : {CLSID_KItem, GUID_NULL, LIBID_KSynchronizationServiceLib}) {
        void* factory = reinterpret_cast<void*>(this);
        EXPECT_EQ(getClassObject(clsid, IID_IClassFactory, &factory), CLASS_E_CLASSNOTAVAILABLE);
        EXPECT_EQ(factory, nullptr);
    }
    EXPECT_EQ(Export<DllCanUnloadNowFn>("DllCanUnloadNow")(), S_OK);
}

}  // namespace
}  // namespace moduletest
