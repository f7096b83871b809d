// The type library of the event library, "KEvent.tlb": the event dispinterface that every
// sender's connection point serves, the dispatcher's dual interface (its IDispatch is
// served from the bindings here) and the two classes.
#include "KEventLib.h"

#include "platform/TypeLib.h"

namespace {

using namespace platform::typelib;

// Describes the module's interfaces and classes as one table, built on the first call and handed
// out by reference afterwards. The entries must stay in step with the declarations in KEventLib.h:
// AddListener's IUnknown* and LONG appear as VT_UNKNOWN and VT_I4, in that order. Only the
// dispatcher's methods carry a binding to a C++ member. OnEvent has none, because
// CInnerEventListener::Invoke unpacks the argument itself; the listener uses this description for
// its type information and to look up names, so "OnEvent" has to map to the same id, 1, that
// Invoke compares against.
const Library& KEventLibrary() {
    // Initialized once even if several threads make the first call together. The GUIDs used here
    // are constexpr, so they are ready even when that call comes during static initialization.
    static const Library lib{
        .libid = LIBID_KEventLib,
        .name = L"KEventLib",
        .help = L"KEvent 1.0 Type Library",
        .types = {
            {.kind = TKIND_DISPATCH,
             .name = L"IKEventSink",
             .guid = IID_IKEventSink,
             .help = L"IKEventSink Interface",
             .impls = {BaseIDispatch},
             .methods = {{.name = L"OnEvent",
                          .id = DISPID_IKEventSink_OnEvent,
                          .params = {{L"vEvent", VT_VARIANT}},
                          .result = VT_VOID}}},
            {.kind = TKIND_INTERFACE,
             .name = L"IKEventDispatcher",
             .guid = IID_IKEventDispatcher,
             .help = L"IKEventDispatcher Interface",
             .flags = DualFlags,
             .impls = {BaseIDispatch},
             .methods = {{.name = L"AddListener",
                          .id = 1,
                          .params = {{L"punkSink", VT_UNKNOWN}, {L"nCookie", VT_I4}},
                          .invoke = Bind<&IKEventDispatcher::AddListener>()},
                         {.name = L"RemoveListener",
                          .id = 2,
                          .params = {{L"nCookie", VT_I4}},
                          .invoke = Bind<&IKEventDispatcher::RemoveListener>()},
                         {.name = L"DispatchEvent",
                          .id = 3,
                          .params = {{L"vEvent", VT_VARIANT}},
                          .invoke = Bind<&IKEventDispatcher::DispatchEvent>()}}},
            // Not an automation interface: its one argument is a plain C++ pointer.
            {.kind = TKIND_INTERFACE,
             .name = L"IKInnerEventListener",
             .guid = IID_IKInnerEventListener,
             .help = L"IKInnerEventListener Interface",
             .impls = {BaseIUnknown},
             .methods = {{.name = L"SetListener",
                          .id = 0x60010000,
                          .params = {{L"pListener", Ptr(VT_VOID)}}}}},
            {.kind = TKIND_COCLASS,
             .name = L"_KEventDispatcher",
             .guid = CLSID__KEventDispatcher,
             .help = L"_KEventDispatcher Class",
             .flags = TYPEFLAG_FCANCREATE,
             .impls = {{L"IKEventDispatcher", IID_IKEventDispatcher, IMPLTYPEFLAG_FDEFAULT}}},
            {.kind = TKIND_COCLASS,
             .name = L"_KInnerEventListener",
             .guid = CLSID__KInnerEventListener,
             .help = L"_KInnerEventListener Class",
             .flags = TYPEFLAG_FCANCREATE,
             .impls = {{L"IKInnerEventListener", IID_IKInnerEventListener, IMPLTYPEFLAG_FDEFAULT},
                       {L"IKEventSink", IID_IKEventSink, 0}}},
        }};
    return lib;
}

// Constructed when the module's static objects are initialized, which also triggers the first call
// above. The table is complete before this constructor runs, so it is destroyed after this object
// and outlives the registration.
const LibraryRegistration g_registration(KEventLibrary());

}  // namespace
