// The type library of the tlbtest module: the table and its bindings.
#include "TlbTest.h"
#include "platform/TypeLib.h"

namespace {

using namespace platform::typelib;

// The table is a function-local static, so the first call builds it and later calls return the
// same object. Ids 1 and 2 are the dispatch ids under which late-bound callers reach Add and Name.
const Library& TlbTestLib() {
    static const Library lib{
        .libid = LIBID_TlbTestLib,
        .name = L"TlbTestLib",
        .help = L"TlbTest 1.0 Type Library",
        .types = {
            {.kind = TKIND_INTERFACE,
             .name = L"ITlbCounter",
             .guid = IID_ITlbCounter,
             .help = L"ITlbCounter Interface",
             .flags = DualFlags,
             .impls = {BaseIDispatch},
             .methods = {{.name = L"Add",
                          .id = 1,
                          .params = {{L"nAmount", VT_I4},
                                     {L"nTimes", VT_VARIANT, ParamOptional},
                                     {L"pnTotal", Ptr(VT_I4), ParamRetVal}},
                          .invoke = Bind<&ITlbCounter::Add>()},
                         {.name = L"Name",
                          .id = 2,
                          .kind = INVOKE_PROPERTYGET,
                          .params = {{L"pstrName", Ptr(VT_BSTR), ParamRetVal}},
                          .invoke = Bind<&ITlbCounter::get_Name>()}}},
            {.kind = TKIND_COCLASS,
             .name = L"TlbCounter",
             .guid = CLSID_TlbCounter,
             .flags = TYPEFLAG_FCANCREATE,
             .impls = {{L"ITlbCounter", IID_ITlbCounter, IMPLTYPEFLAG_FDEFAULT}}},
        }};
    return lib;
}

// Constructing this object registers the table while the module's static initialisers run, so it
// is in place before a caller can reach the exported creation function. The library and class
// GUIDs it reads are constexpr, hence independent of initialisation order between files.
const LibraryRegistration g_registration(TlbTestLib());

}  // namespace
