// The type library of the e2ecom module: its four interfaces, the bindings of the dual
// one, and the four classes. The calculator and the event interface are automation
// interfaces, so registering the library writes Interface keys for them and for no other.
#include "E2ECom.h"
#include "platform/TypeLib.h"

namespace {

using namespace platform::typelib;

// Describes the module's types as data and hands that description to the platform when the module
// is loaded. E2EComLib returns one static Library whose entries give kind, identity, flags and
// implemented interfaces, and for the interfaces their methods too. A registration object at the
// end of the namespace calls it during static initialization. The calculator's methods alone carry
// ids and bindings, so a call by dispatch id can reach the C++ method named in Bind; the other
// interfaces list just names and parameters.
const Library& E2EComLib() {
    // Built on the first call and kept from then on. The params stand in the order of the C++
    // arguments, and the one marked ParamRetVal becomes the result of an automation call: Multiply
    // with 6 and 7 returns 42 and passes no third argument. E2ESource has two defaults, which do
    // not clash: FSOURCE marks IE2EEvents as the interface it calls, not one it implements.
    static const Library lib{
        .libid = LIBID_E2EComLib,
        .name = L"E2EComLib",
        .help = L"E2ECom 1.0 Type Library",
        .types = {
            {.kind = TKIND_INTERFACE,
             .name = L"IE2ECalculator",
             .guid = IID_IE2ECalculator,
             .help = L"IE2ECalculator Interface",
             .flags = DualFlags,
             .impls = {BaseIDispatch},
             .methods = {{.name = L"Multiply",
                          .id = 1,
                          .params = {{L"nValue", VT_I4},
                                     {L"vFactor", VT_VARIANT, ParamOptional},
                                     {L"pnProduct", Ptr(VT_I4), ParamRetVal}},
                          .invoke = Bind<&IE2ECalculator::Multiply>()},
                         {.name = L"Products",
                          .id = 2,
                          .kind = INVOKE_PROPERTYGET,
                          .params = {{L"pnProducts", Ptr(VT_I4), ParamRetVal}},
                          .invoke = Bind<&IE2ECalculator::get_Products>()},
                         {.name = L"Refuse",
                          .id = 3,
                          .params = {{L"strReason", VT_BSTR}},
                          .invoke = Bind<&IE2ECalculator::Refuse>()}}},
            {.kind = TKIND_INTERFACE,
             .name = L"IE2ETally",
             .guid = IID_IE2ETally,
             .impls = {BaseIUnknown},
             .methods = {{.name = L"Add",
                          .params = {{L"nAmount", VT_I4}, {L"pnTotal", Ptr(VT_I4), ParamRetVal}}}}},
            {.kind = TKIND_INTERFACE,
             .name = L"IE2EEvents",
             .guid = IID_IE2EEvents,
             .flags = TYPEFLAG_FOLEAUTOMATION,
             .impls = {BaseIUnknown},
             .methods = {{.name = L"OnRaised", .params = {{L"nValue", VT_I4}}}}},
            {.kind = TKIND_INTERFACE,
             .name = L"IE2ESource",
             .guid = IID_IE2ESource,
             .impls = {BaseIUnknown},
             .methods = {{.name = L"Raise",
                          .params = {{L"nValue", VT_I4}, {L"pnSinks", Ptr(VT_I4), ParamRetVal}}}}},
            {.kind = TKIND_COCLASS,
             .name = L"E2ECalculator",
             .guid = CLSID_E2ECalculator,
             .flags = TYPEFLAG_FCANCREATE,
             .impls = {{L"IE2ECalculator", IID_IE2ECalculator, IMPLTYPEFLAG_FDEFAULT}}},
            {.kind = TKIND_COCLASS,
             .name = L"E2ETally",
             .guid = CLSID_E2ETally,
             .flags = TYPEFLAG_FCANCREATE | TYPEFLAG_FAGGREGATABLE,
             .impls = {{L"IE2ETally", IID_IE2ETally, IMPLTYPEFLAG_FDEFAULT}}},
            {.kind = TKIND_COCLASS,
             .name = L"E2ESource",
             .guid = CLSID_E2ESource,
             .flags = TYPEFLAG_FCANCREATE,
             .impls = {{L"IE2ESource", IID_IE2ESource, IMPLTYPEFLAG_FDEFAULT},
                       {L"IE2EEvents", IID_IE2EEvents,
                        IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}}},
            {.kind = TKIND_COCLASS,
             .name = L"E2EUnbuildable",
             .guid = CLSID_E2EUnbuildable,
             .flags = TYPEFLAG_FCANCREATE | TYPEFLAG_FAGGREGATABLE,
             .impls = {{L"IE2ETally", IID_IE2ETally, IMPLTYPEFLAG_FDEFAULT}}}}};
    return lib;
}

// The Library finishes construction inside this initializer, before g_registration does, so it is
// also destroyed after it and the reference holds for the registration's whole life.
const LibraryRegistration g_registration(E2EComLib());

}  // namespace
