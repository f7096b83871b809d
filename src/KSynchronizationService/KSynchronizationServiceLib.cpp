// The synchronization service's type library (KSynchronizationServiceLib 1.0), the
// module's TYPELIB 1: its 23 types in the library's order, with the dispatch ids of the
// two dual interfaces and the member ids of the IUnknown-based ones. The dual interfaces'
// bindings serve IDispatch for both engines and the single-click sync; the IUnknown-based
// ones are described only, as no client reaches them through IDispatch.
#include "KSynchronizationService/KSynchronizationServiceLib.h"

#include "platform/TypeLib.h"

namespace {

using namespace platform::typelib;

// The first member id the interface compiler gives the members of an IUnknown-based
// interface.
constexpr DISPID kFirstMemberId = 0x60010000;

// The named type is not defined in this library, so the signature refers to it by name and IID
// together. The helper keeps that pair in one place for the signatures below. It describes the
// interface pointer itself, so an out value needs one more level of indirection, which Result
// adds.
Type ItemPtr() {
    return InterfacePtr(L"IKItem", IID_IKItem);
}
// Serves both directions: an enumeration goes in as piEnum or piClients, and comes out through
// Result as in PrepareForSynchronize, CreateSyncSubset and GetClients.
Type EnumPtr() {
    return InterfacePtr(L"IKEnum", IID_IKEnum);
}
// Used for input parameters only. The three methods that take it (PrepareForSynchronize,
// Synchronize and GetTransferItem) have it as their first parameter.
Type TransferPtr() {
    return InterfacePtr(L"IKTransfer", IID_IKTransfer);
}

// An optional parameter is typed VARIANT whatever it carries, because Automation can mark only a
// VARIANT as left out: an omitted argument arrives as VT_ERROR with DISP_E_PARAMNOTFOUND. The C++
// method behind the binding therefore has to tell a missing argument from a supplied one. In a
// signature these come after the required parameters, with only a Result allowed behind them.
Param Optional(const wchar_t* name) {
    return {name, VT_VARIANT, ParamOptional};
}
// Callers pass the type of the value, not of the parameter, since the pointer level is added here.
// Result(L"nStatus", VT_I4) describes a pointer to a long, and Result(L"ppiItem", ItemPtr()) a
// pointer to an interface pointer. Passing an already wrapped type would describe one level too
// many. The retval mark lets Automation languages see the value as the call's return value, and it
// must be the last parameter.
Param Result(const wchar_t* name, Type type) {
    // The type is taken by value and moved on, as it is not needed again after it has been
    // wrapped.
    return {name, Ptr(std::move(type)), ParamRetVal};
}

// The nonextensible flag tells clients that the interface has no members beyond those described,
// so a compiler may reject an unknown name instead of leaving it to a run-time lookup.
constexpr WORD kDualFlags = DualFlags | TYPEFLAG_FNONEXTENSIBLE;
// No dual or dispatch flag here: these interfaces derive straight from IUnknown. The OLE
// Automation flag says that their parameters keep to Automation types, so a signature added to one
// of them must do so too.
constexpr WORD kCustomFlags = TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION;

// Sets only the kind, the name and the members. GUID, help text and flags keep the defaults of
// TypeDef, so these enumerations are found by name or position and not by an id of their own. Each
// member is a pair of name and LONG value.
TypeDef Enumeration(const wchar_t* name, std::vector<Member> members) {
    return {.kind = TKIND_ENUM, .name = name, .members = std::move(members)};
}

// The help text is derived from the name: KSingleClickSync gets "KSingleClickSync Class". The
// can-create flag says that a client may make an instance from the type information, so each
// coclass described this way needs a class that can be created under its CLSID. The list of
// interfaces should mark one as default, which is what a client gets when it names only the class.
TypeDef CoClass(const wchar_t* name, const CLSID& clsid, std::vector<ImplType> impls) {
    // Designated initializers must follow the order in which TypeDef declares its fields, here and
    // in the other builders. A field added to a description goes in its declared place, or the
    // code does not compile.
    return {.kind = TKIND_COCLASS,
            .name = name,
            .guid = clsid,
            .help = std::wstring(name) + L" Class",
            .flags = TYPEFLAG_FCANCREATE,
            .impls = std::move(impls)};
}

// A module is used because a type library enumeration can hold integers only, while these
// constants are strings. Unlike CoClass, the help text is passed in, as it cannot be made by
// adding a suffix: KSyncConstants is described as "KSync Constants".
TypeDef Constants(const wchar_t* name, const GUID& guid, const wchar_t* help,
                  std::vector<Member> members) {
    return {.kind = TKIND_MODULE, .name = name, .guid = guid, .help = help, .members = std::move(members)};
}

// Makes a string member, where the enumerations' members carry a LONG. The name is a literal and
// the value comes from the C++ constant, so a changed value reaches the library by itself, but a
// renamed constant leaves the old name in the library until the literal is changed as well.
Member Text(const wchar_t* name, const wchar_t* value) {
    return {name, std::wstring(value)};
}

// The source flag turns the direction round: the coclass calls this interface on its subscribers
// and does not implement it. Default is marked separately for each direction, so a coclass can
// have this entry and a default interface of its own side by side. Four of the five coclasses
// share it; KMultimediaClientSync lists no event source. It must stay defined above the
// registration at the end, which reads it while the module's globals are still being initialized.
const ImplType kEventSource{L"IKEventSink", IID_IKEventSink,
                            IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE};

// The dispatch ids run from 1 to 12 and are written out, because clients built against the library
// have them compiled in: a new method takes a new id, and an existing one keeps its own. Both
// KSynchronizationService and K2XService name this as their default interface, so a change here
// alters the described contract of both.
TypeDef Synchronization() {
    using I = IKSynchronization;
    // Each entry ties a name and id to the C++ method through Bind, so the listed parameters must
    // agree in number, order and type with that method's signature. For example, a script may call
    // Add with piItem alone: piTransferItem and nFlags arrive as missing, and nStatus is the
    // call's result. MergeItems differs from the other methods with nFlags, as its flags are a
    // plain long that the caller must supply. AllowReceive is described with a setter only, whose
    // value parameter has no name.
    return {.kind = TKIND_INTERFACE,
            .name = L"IKSynchronization",
            .guid = IID_IKSynchronization,
            .help = L"IKSynchronization Interface",
            .flags = kDualFlags,
            .impls = {BaseIDispatch},
            .methods = {
                Call(L"Init", 1,
                     {{L"piDS", InterfacePtr(L"IKDataStore", IID_IKDataStore)}, Optional(L"nFlags")},
                     Bind<&I::Init>()),
                Call(L"PrepareForSynchronize", 2,
                     {{L"piTransfer", TransferPtr()},
                      {L"piEnum", EnumPtr()},
                      Optional(L"nFlags"),
                      Result(L"ppiScannedItems", EnumPtr())},
                     Bind<&I::PrepareForSynchronize>()),
                Call(L"Synchronize", 3,
                     {{L"piTransfer", TransferPtr()}, {L"piEnum", EnumPtr()}, Optional(L"nFlags")},
                     Bind<&I::Synchronize>()),
                Call(L"Abort", 4, {}, Bind<&I::Abort>()),
                Call(L"GetTransferItem", 5,
                     {{L"piTransfer", TransferPtr()}, Result(L"ppiTransferItem", ItemPtr())},
                     Bind<&I::GetTransferItem>()),
                Call(L"SetRemoteItemDelete", 6, {{L"piItem", ItemPtr()}, Optional(L"nMode")},
                     Bind<&I::SetRemoteItemDelete>()),
                PropertyPut(L"AllowReceive", 7, {{L"", VT_BOOL}}, Bind<&I::put_AllowReceive>()),
                Call(L"Add", 8,
                     {{L"piItem", ItemPtr()},
                      Optional(L"piTransferItem"),
                      Optional(L"nFlags"),
                      Result(L"nStatus", VT_I4)},
                     Bind<&I::Add>()),
                Call(L"MergeItems", 9,
                     {{L"piLeftItem", ItemPtr()},
                      {L"piRightItem", ItemPtr()},
                      {L"nFlags", VT_I4},
                      Result(L"ppiItem", ItemPtr())},
                     Bind<&I::MergeItems>()),
                Call(L"CreateSyncSubset", 10,
                     {{L"piTransferItem", ItemPtr()},
                      {L"piEnum", EnumPtr()},
                      Optional(L"nFlags"),
                      Result(L"ppiSyncSubset", EnumPtr())},
                     Bind<&I::CreateSyncSubset>()),
                Call(L"SetItemSyncState", 11,
                     {{L"piTransferItem", ItemPtr()},
                      {L"piItem", ItemPtr()},
                      {L"dtSync", VT_DATE},
                      Optional(L"bDelete")},
                     Bind<&I::SetItemSyncState>()),
                Call(L"GetTransferItemFromUID", 12,
                     {{L"strTransferUID", VT_BSTR}, Result(L"ppiTransferItem", ItemPtr())},
                     Bind<&I::GetTransferItemFromUID>()),
            }};
}

// The ids start again at 1, which does not clash with IKSynchronization, since a dispatch id has
// to be unique only within its own interface. They are as fixed for existing clients as the ids
// there.
TypeDef SingleClickSync() {
    using I = IKSingleClickSync;
    // GetClients returns the same enumeration type that StartSync takes, and only the flags of
    // StartSync may be left out.
    return {.kind = TKIND_INTERFACE,
            .name = L"IKSingleClickSync",
            .guid = IID_IKSingleClickSync,
            .help = L"IKSingleClickSync Interface",
            .flags = kDualFlags,
            .impls = {BaseIDispatch},
            .methods = {
                Call(L"GetClients", 1,
                     {{L"strSerialNumber", VT_BSTR}, Result(L"ppiClients", EnumPtr())},
                     Bind<&I::GetClients>()),
                Call(L"StartSync", 2, {{L"piClients", EnumPtr()}, Optional(L"nFlags")},
                     Bind<&I::StartSync>()),
                Call(L"AbortSync", 3, {}, Bind<&I::AbortSync>()),
                Call(L"Clear", 4, {}, Bind<&I::Clear>()),
            }};
}

// Describes an interface that is implemented elsewhere than behind IDispatch: with a null binding
// in each entry, the signatures serve readers of the type library and nothing here can invoke
// them.
TypeDef ClientSync() {
    // The ids are counted up as the list is built. A braced list is evaluated from left to right,
    // so they follow the written order: Init gets 0x60010000, StartSync 0x60010001, and so on to
    // QueryCapability with 0x60010007. Inserting or moving an entry renumbers those after it.
    DISPID id = kFirstMemberId;
    // Configuration takes one id like the methods, as it is described with a getter only. Init and
    // QueryCapability hand back a VARIANT_BOOL as their result, apart from the HRESULT.
    return {.kind = TKIND_INTERFACE,
            .name = L"IKClientSync",
            .guid = IID_IKClientSync,
            .help = L"IKClientSync Interface",
            .flags = kCustomFlags,
            .impls = {BaseIUnknown},
            .methods = {
                Call(L"Init", id++,
                     {{L"strSerialNumber", VT_BSTR}, Result(L"pbRetVal", VT_BOOL)}, nullptr),
                Call(L"StartSync", id++, {}, nullptr),
                Call(L"AbortSync", id++, {}, nullptr),
                Call(L"Clear", id++, {}, nullptr),
                Call(L"ShowConfig", id++, {}, nullptr),
                Call(L"ShowLog", id++, {}, nullptr),
                PropertyGet(L"Configuration", id++, {Result(L"pVal", ItemPtr())}, nullptr),
                Call(L"QueryCapability", id++,
                     {{L"nCapability", VT_I4}, Result(L"pbRetVal", VT_BOOL)}, nullptr),
            }};
}

// One property makes up the whole interface. Its getter and setter carry the same member id on
// purpose: a type library tells the two apart by the kind of call, not by the id, so a counter as
// in ClientSync would wrongly split them into two members.
TypeDef ClientSyncProxy() {
    // The getter's value is an out pointer to an IUnknown pointer, while the setter takes the
    // IUnknown pointer directly. Any narrower interface has to be obtained by QueryInterface.
    return {.kind = TKIND_INTERFACE,
            .name = L"IKClientSyncProxy",
            .guid = IID_IKClientSyncProxy,
            .help = L"IKClientSyncProxy Interface",
            .flags = kCustomFlags,
            .impls = {BaseIUnknown},
            .methods = {
                PropertyGet(L"InternalObject", kFirstMemberId, {Result(L"pVal", VT_UNKNOWN)}, nullptr),
                PropertyPut(L"InternalObject", kFirstMemberId, {{L"", VT_UNKNOWN}}, nullptr),
            }};
}

// The interface adds no members to IUnknown, so the method list is left at its empty default. It
// still needs an entry, because the coclass KMultimediaClientSync names it as its default
// interface and its IID has to lead to a description.
TypeDef MultimediaClientSync() {
    return {.kind = TKIND_INTERFACE,
            .name = L"IKMultimediaClientSync",
            .guid = IID_IKMultimediaClientSync,
            .help = L"IKMultimediaClientSync Interface",
            .flags = kCustomFlags,
            .impls = {BaseIUnknown}};
}

// The library is built on the first call and kept in a function-local static, so later calls
// return the same object and the reference stays valid until the program's statics are destroyed.
// It is const, and nothing changes the description after it is built.
const Library& KSynchronizationServiceLib() {
    // The position in the type list is the index by which a type library hands out its types, so a
    // new type belongs at the end. References go by name and IID, which lets
    // KSynchronizationService stand ahead of IKSynchronization. IKItem, IKEnum, IKTransfer,
    // IKDataStore and IKEventSink are not in the list, and the imports name the other libraries
    // this one depends on. Enumeration values are taken from the C++ enumerators through LONG, so
    // the numbers cannot drift from the code, while the names are separate literals.
    static const Library lib{
        .libid = LIBID_KSynchronizationServiceLib,
        .name = L"KSynchronizationServiceLib",
        .help = L"KSynchronizationService 1.0 Type Library",
        .major = KSynchronizationServiceLib_Major,
        .minor = KSynchronizationServiceLib_Minor,
        .imports = {{.file = L"stdole2.tlb",
                     .libid = MakeGUID("00020430-0000-0000-C000-000000000046"),
                     .major = 2,
                     .minor = 0},
                    {.file = L"KItems.tlb", .libid = LIBID_KItemsLib, .major = 1, .minor = 0},
                    {.file = L"KDataStore.tlb", .libid = LIBID_KDataStoreLib, .major = 1, .minor = 0},
                    {.file = L"KTransfer.tlb", .libid = LIBID_KTransferLib, .major = 1, .minor = 0},
                    {.file = L"KEvent.tlb", .libid = LIBID_KEventLib, .major = 1, .minor = 0}},
        .types = {
            Enumeration(L"EKSynchronizeFlags",
                        {{L"EKSynchronizeFlags_Asyncronous", LONG(EKSynchronizeFlags_Asyncronous)},
                         {L"EKSynchronizeFlags_UseSetRemoteItemDelete",
                          LONG(EKSynchronizeFlags_UseSetRemoteItemDelete)},
                         {L"EKSynchronizeFlags_PreserveRemoteItems",
                          LONG(EKSynchronizeFlags_PreserveRemoteItems)},
                         {L"EKSynchronizeFlags_NewCaptured", LONG(EKSynchronizeFlags_NewCaptured)},
                         {L"EKSynchronizeFlags_UpdateTransferItemLinks",
                          LONG(EKSynchronizeFlags_UpdateTransferItemLinks)},
                         {L"EKSynchronizeFlags_UseDataStoreBatcher",
                          LONG(EKSynchronizeFlags_UseDataStoreBatcher)}}),
            Enumeration(L"EKSyncEventType",
                        {{L"EKSyncEventType_Completed", LONG(EKSyncEventType_Completed)},
                         {L"EKSyncEventType_Progress", LONG(EKSyncEventType_Progress)},
                         {L"EKSyncEventType_Error", LONG(EKSyncEventType_Error)},
                         {L"EKSyncEventType_Aborted", LONG(EKSyncEventType_Aborted)},
                         {L"EKSyncEventType_QueryRemoteItemDelete",
                          LONG(EKSyncEventType_QueryRemoteItemDelete)},
                         {L"EKSyncEventType_FlushRemoteItemDelete",
                          LONG(EKSyncEventType_FlushRemoteItemDelete)},
                         {L"EKSyncEventType_ItemAddedPC", LONG(EKSyncEventType_ItemAddedPC)},
                         {L"EKSyncEventType_ItemUpdatedPC", LONG(EKSyncEventType_ItemUpdatedPC)},
                         {L"EKSyncEventType_ItemDeletedPC", LONG(EKSyncEventType_ItemDeletedPC)},
                         {L"EKSyncEventType_ItemIgnoredPC", LONG(EKSyncEventType_ItemIgnoredPC)},
                         {L"EKSyncEventType_ItemErrorPC", LONG(EKSyncEventType_ItemErrorPC)},
                         {L"EKSyncEventType_ItemAddedTransfer", LONG(EKSyncEventType_ItemAddedTransfer)},
                         {L"EKSyncEventType_ItemUpdatedTransfer",
                          LONG(EKSyncEventType_ItemUpdatedTransfer)},
                         {L"EKSyncEventType_ItemDeletedTransfer",
                          LONG(EKSyncEventType_ItemDeletedTransfer)},
                         {L"EKSyncEventType_ItemIgnoredTransfer",
                          LONG(EKSyncEventType_ItemIgnoredTransfer)},
                         {L"EKSyncEventType_ItemErrorTransfer", LONG(EKSyncEventType_ItemErrorTransfer)},
                         {L"EKSyncEventType_ConnectionBusy", LONG(EKSyncEventType_ConnectionBusy)},
                         {L"EKSyncEventType_UserInteractionNeeded",
                          LONG(EKSyncEventType_UserInteractionNeeded)},
                         {L"EKSyncEventType_ItemPresentInPC", LONG(EKSyncEventType_ItemPresentInPC)}}),
            Enumeration(L"EKRemoteItemDeleteMode",
                        {{L"EKRemoteItemDeleteMode_NoDelete", LONG(EKRemoteItemDeleteMode_NoDelete)},
                         {L"EKRemoteItemDeleteMode_HardDelete", LONG(EKRemoteItemDeleteMode_HardDelete)},
                         {L"EKRemoteItemDeleteMode_SoftDelete", LONG(EKRemoteItemDeleteMode_SoftDelete)},
                         {L"EKRemoteItemDeleteMode_Flush", LONG(EKRemoteItemDeleteMode_Flush)}}),
            ClientSync(),
            Enumeration(L"EKClientSyncCapability",
                        {{L"EKClientSyncCapability_SupportShowConfig",
                          LONG(EKClientSyncCapability_SupportShowConfig)},
                         {L"EKClientSyncCapability_SupportShowLog",
                          LONG(EKClientSyncCapability_SupportShowLog)}}),
            Enumeration(L"EKClientSyncEventType",
                        {{L"EKClientSyncEventType_Completed", LONG(EKClientSyncEventType_Completed)},
                         {L"EKClientSyncEventType_Progress", LONG(EKClientSyncEventType_Progress)},
                         {L"EKClientSyncEventType_Error", LONG(EKClientSyncEventType_Error)},
                         {L"EKClientSyncEventType_Aborted", LONG(EKClientSyncEventType_Aborted)},
                         {L"EKClientSyncEventType_Log", LONG(EKClientSyncEventType_Log)}}),
            Enumeration(L"EKClientSyncSupportState",
                        {{L"EKClientSyncSupportState_Supported", LONG(EKClientSyncSupportState_Supported)},
                         {L"EKClientSyncSupportState_DeviceOldSWVersion",
                          LONG(EKClientSyncSupportState_DeviceOldSWVersion)},
                         {L"EKClientSyncSupportState_DeviceSWMissing",
                          LONG(EKClientSyncSupportState_DeviceSWMissing)},
                         {L"EKClientSyncSupportState_PCOldSWVersion",
                          LONG(EKClientSyncSupportState_PCOldSWVersion)},
                         {L"EKClientSyncSupportState_PCSWMissing",
                          LONG(EKClientSyncSupportState_PCSWMissing)},
                         {L"EKClientSyncSupportState_SubsystemFailure",
                          LONG(EKClientSyncSupportState_SubsystemFailure)},
                         {L"EKClientSyncSupportState_RequiresConfiguration",
                          LONG(EKClientSyncSupportState_RequiresConfiguration)},
                         {L"EKClientSyncSupportState_NotInitialized",
                          LONG(EKClientSyncSupportState_NotInitialized)}}),
            Enumeration(L"EKClientSyncStatus",
                        {{L"EKClientSyncStatus_Added", LONG(EKClientSyncStatus_Added)},
                         {L"EKClientSyncStatus_Updated", LONG(EKClientSyncStatus_Updated)},
                         {L"EKClientSyncStatus_Ignored", LONG(EKClientSyncStatus_Ignored)},
                         {L"EKClientSyncStatus_Deleted", LONG(EKClientSyncStatus_Deleted)},
                         {L"EKClientSyncStatus_Error", LONG(EKClientSyncStatus_Error)}}),
            Enumeration(L"EKClientSyncDirection",
                        {{L"EKClientSyncDirection_PCToKC", LONG(EKClientSyncDirection_PCToKC)},
                         {L"EKClientSyncDirection_KCToPC", LONG(EKClientSyncDirection_KCToPC)}}),
            Enumeration(L"EKSingleClickSyncInitFlags",
                        {{L"EKSingleClickSyncInitFlags_Asynchronous",
                          LONG(EKSingleClickSyncInitFlags_Asynchronous)}}),
            Enumeration(L"EKSingleClickSyncEventType",
                        {{L"EKSingleClickSyncEventType_Completed",
                          LONG(EKSingleClickSyncEventType_Completed)},
                         {L"EKSingleClickSyncEventType_Progress", LONG(EKSingleClickSyncEventType_Progress)},
                         {L"EKSingleClickSyncEventType_Error", LONG(EKSingleClickSyncEventType_Error)},
                         {L"EKSingleClickSyncEventType_Aborted", LONG(EKSingleClickSyncEventType_Aborted)}}),
            CoClass(L"KSynchronizationService", CLSID_KSynchronizationService,
                    {{L"IKSynchronization", IID_IKSynchronization, IMPLTYPEFLAG_FDEFAULT}, kEventSource}),
            Synchronization(),
            CoClass(L"K2XService", CLSID_K2XService,
                    {{L"IKSynchronization", IID_IKSynchronization, IMPLTYPEFLAG_FDEFAULT}, kEventSource}),
            CoClass(L"KSingleClickSync", CLSID_KSingleClickSync,
                    {{L"IKSingleClickSync", IID_IKSingleClickSync, IMPLTYPEFLAG_FDEFAULT}, kEventSource}),
            SingleClickSync(),
            CoClass(L"KClientSyncProxy", CLSID_KClientSyncProxy,
                    {{L"IKClientSync", IID_IKClientSync, IMPLTYPEFLAG_FDEFAULT},
                     {L"IKClientSyncProxy", IID_IKClientSyncProxy},
                     kEventSource}),
            ClientSyncProxy(),
            Constants(L"KSyncConstants", GUID_KSyncConstants, L"KSync Constants",
                      {Text(L"SYNC_EVENT_NS", SYNC_EVENT_NS),
                       Text(L"SYNC_EVENT_PROPERTY_TYPE", SYNC_EVENT_PROPERTY_TYPE),
                       Text(L"SYNC_EVENT_PROPERTY_DONE", SYNC_EVENT_PROPERTY_DONE),
                       Text(L"SYNC_EVENT_PROPERTY_TOTAL", SYNC_EVENT_PROPERTY_TOTAL),
                       Text(L"SYNC_EVENT_PROPERTY_ERRORXML", SYNC_EVENT_PROPERTY_ERRORXML),
                       Text(L"SYNC_EVENT_PROPERTY_ITEM", SYNC_EVENT_PROPERTY_ITEM),
                       Text(L"SYNC_NS", SYNC_NS),
                       Text(L"SYNCTRANSFER_PROPERTY_GUID", SYNCTRANSFER_PROPERTY_GUID),
                       Text(L"SYNCTRANSFER_PROPERTY_TRANSFERUID", SYNCTRANSFER_PROPERTY_TRANSFERUID),
                       Text(L"SYNCTRANSFER_PROPERTY_ACCEPTEDTYPES", SYNCTRANSFER_PROPERTY_ACCEPTEDTYPES),
                       Text(L"SYNCITEM_PROPERTY_GUID", SYNCITEM_PROPERTY_GUID),
                       Text(L"SYNCITEM_PROPERTY_TRANSFERGUID", SYNCITEM_PROPERTY_TRANSFERGUID),
                       Text(L"SYNCITEM_PROPERTY_ITEMGUID", SYNCITEM_PROPERTY_ITEMGUID),
                       Text(L"SYNCITEM_PROPERTY_SYNCDATE", SYNCITEM_PROPERTY_SYNCDATE),
                       Text(L"SCHEMA_TYPE_SYNCTRANSFER", SCHEMA_TYPE_SYNCTRANSFER),
                       Text(L"SCHEMA_TYPE_SYNCITEM", SCHEMA_TYPE_SYNCITEM)}),
            Constants(L"KClientSyncConstants", GUID_KClientSyncConstants, L"KClientSync Constants",
                      {Text(L"CLIENTSYNC_CONFIG_NS", CLIENTSYNC_CONFIG_NS),
                       Text(L"CLIENTSYNC_CONFIG_PROPERTY_CLSID", CLIENTSYNC_CONFIG_PROPERTY_CLSID),
                       Text(L"CLIENTSYNC_CONFIG_PROPERTY_NAME", CLIENTSYNC_CONFIG_PROPERTY_NAME),
                       Text(L"CLIENTSYNC_CONFIG_PROPERTY_SUPPORT", CLIENTSYNC_CONFIG_PROPERTY_SUPPORT),
                       Text(L"CLIENTSYNC_CONFIG_PROPERTY_VERSION", CLIENTSYNC_CONFIG_PROPERTY_VERSION),
                       Text(L"CLIENTSYNC_CONFIG_PROPERTY_HWND", CLIENTSYNC_CONFIG_PROPERTY_HWND),
                       Text(L"CLIENTSYNC_CONFIG_PROPERTY_MIMETYPES", CLIENTSYNC_CONFIG_PROPERTY_MIMETYPES),
                       Text(L"CLIENTSYNC_EVENT_NS", CLIENTSYNC_EVENT_NS),
                       Text(L"CLIENTSYNC_EVENT_PROPERTY_TYPE", CLIENTSYNC_EVENT_PROPERTY_TYPE),
                       Text(L"CLIENTSYNC_EVENT_PROPERTY_DONE", CLIENTSYNC_EVENT_PROPERTY_DONE),
                       Text(L"CLIENTSYNC_EVENT_PROPERTY_TOTAL", CLIENTSYNC_EVENT_PROPERTY_TOTAL),
                       Text(L"CLIENTSYNC_EVENT_PROPERTY_ERRORXML", CLIENTSYNC_EVENT_PROPERTY_ERRORXML),
                       Text(L"CLIENTSYNC_EVENT_PROPERTY_MIMETYPE", CLIENTSYNC_EVENT_PROPERTY_MIMETYPE),
                       Text(L"CLIENTSYNC_EVENT_PROPERTY_TITLE", CLIENTSYNC_EVENT_PROPERTY_TITLE),
                       Text(L"CLIENTSYNC_EVENT_PROPERTY_DIRECTION", CLIENTSYNC_EVENT_PROPERTY_DIRECTION),
                       Text(L"CLIENTSYNC_EVENT_PROPERTY_STATUS", CLIENTSYNC_EVENT_PROPERTY_STATUS),
                       Text(L"CLIENTSYNC_EVENT_PROPERTY_DATASTOREGUID",
                            CLIENTSYNC_EVENT_PROPERTY_DATASTOREGUID)}),
            Constants(L"KSingleClickSyncConstants", GUID_KSingleClickSyncConstants,
                      L"KSingleClickSync Constants",
                      {Text(L"SINGLECLICKSYNC_EVENT_NS", SINGLECLICKSYNC_EVENT_NS),
                       Text(L"SINGLECLICKSYNC_EVENT_PROPERTY_TYPE", SINGLECLICKSYNC_EVENT_PROPERTY_TYPE),
                       Text(L"SINGLECLICKSYNC_EVENT_PROPERTY_DONE", SINGLECLICKSYNC_EVENT_PROPERTY_DONE),
                       Text(L"SINGLECLICKSYNC_EVENT_PROPERTY_TOTAL", SINGLECLICKSYNC_EVENT_PROPERTY_TOTAL),
                       Text(L"SINGLECLICKSYNC_EVENT_PROPERTY_DONECLIENT",
                            SINGLECLICKSYNC_EVENT_PROPERTY_DONECLIENT),
                       Text(L"SINGLECLICKSYNC_EVENT_PROPERTY_TOTALCLIENT",
                            SINGLECLICKSYNC_EVENT_PROPERTY_TOTALCLIENT),
                       Text(L"SINGLECLICKSYNC_EVENT_PROPERTY_ERRORXML",
                            SINGLECLICKSYNC_EVENT_PROPERTY_ERRORXML),
                       Text(L"SINGLECLICKSYNC_EVENT_PROPERTY_CLIENT", SINGLECLICKSYNC_EVENT_PROPERTY_CLIENT)}),
            CoClass(L"KMultimediaClientSync", CLSID_KMultimediaClientSync,
                    {{L"IKMultimediaClientSync", IID_IKMultimediaClientSync, IMPLTYPEFLAG_FDEFAULT}}),
            MultimediaClientSync(),
        }};
    return lib;
}

// Runs during the initialization of the module's globals, and its argument is what first builds
// the library. Globals in one source file are initialized from top to bottom, so this has to stay
// below kEventSource: placed above it, the coclasses would copy an entry that is not yet set up.
// The library is complete before this object is, and is therefore destroyed after it, so the
// reference passed in outlives the registration.
const LibraryRegistration g_registration(KSynchronizationServiceLib());

}  // namespace
