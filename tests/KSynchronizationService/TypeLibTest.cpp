// The type library as a client finds it once the module is registered: the library's
// identity, its 23 types in order, every member of every interface with its dispatch id,
// parameters and vtable slot (the slot taken from the interface header, so that header
// and library cannot drift apart), the enumerators and constants with the header's
// values, and the coclasses' interfaces.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ModuleTestSupport.h"

namespace moduletest {
namespace {

// The tests load the registered type library and compare what ITypeLib and ITypeInfo say with
// tables built from the interface headers. SetUp registers the module before it loads the library,
// and all tests read through m_lib. The first group checks descriptions: identity, order of types,
// members, values and coclasses. The second group makes real calls through ITypeInfo::Invoke on
// objects that note which member was reached, so a dispatch id that leads to the wrong vtable slot
// shows up as a wrong name.
class TypeLibTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        // LoadRegTypeLib finds the library through its registration, by id and version, so the
        // module must be registered first. A fatal failure in SetUp keeps gtest from running the
        // test body, which would otherwise use an empty m_lib.
        ASSERT_EQ(testsupport::RegisterModule(SyncModulePath()), S_OK);
        ASSERT_EQ(LoadRegTypeLib(LIBID_KSynchronizationServiceLib, 1, 0, 0, &m_lib), S_OK);
    }
    // gtest's ASSERT macros need a function returning void, so a failed lookup is only noted here
    // and yields a null pointer. Callers check the pointer before using it.
    CComPtr<ITypeInfo> InfoOf(const GUID& guid) {
        CComPtr<ITypeInfo> info;
        EXPECT_EQ(m_lib->GetTypeInfoOfGuid(guid, &info), S_OK) << GuidText(guid);
        return info;
    }
    // The index is the type's position in the library. The enums are reached this way because they
    // have no GUID to look up.
    CComPtr<ITypeInfo> InfoAt(UINT index) {
        CComPtr<ITypeInfo> info;
        EXPECT_EQ(m_lib->GetTypeInfo(index, &info), S_OK);
        return info;
    }

    CComPtr<ITypeLib> m_lib;
};

// The vtable slot of a virtual member function: the Itanium C++ ABI keeps one plus the
// byte offset into the vtable in a pointer to a virtual member.
template <class M>
int SlotOf(M member) {
    // Mirrors the two words of a member pointer: the encoded vtable offset and the adjustment of
    // this. The size assertion below stops the build where member pointers are laid out with
    // another size.
    struct {
        std::uintptr_t ptr;
        std::ptrdiff_t adj;
    } raw;
    static_assert(sizeof raw == sizeof member);
    std::memcpy(&raw, &member, sizeof raw);
    // With 8-byte pointers, the first member after IUnknown's three and IDispatch's four lies at
    // byte 56. The pointer then holds 57, and (57 - 1) / 8 gives slot 7.
    return static_cast<int>((raw.ptr - 1) / sizeof(void*));
}

TEST_F(TypeLibTest, LibraryIsRegisteredUnderItsIdentity) {
    TLIBATTR* attr = nullptr;
    // The attribute block belongs to the library and goes back through ReleaseTLibAttr. The same
    // pairing holds below for type attributes, function descriptions and variable descriptions.
    ASSERT_EQ(m_lib->GetLibAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, LIBID_KSynchronizationServiceLib);
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    EXPECT_EQ(attr->lcid, 0u);
    EXPECT_EQ(attr->syskind, SYS_WIN32);
    m_lib->ReleaseTLibAttr(attr);
    BSTR name = nullptr;
    BSTR help = nullptr;
    BSTR file = nullptr;
    // Index -1 asks for the documentation of the library itself; indexes from 0 up mean its types.
    ASSERT_EQ(m_lib->GetDocumentation(-1, &name, &help, nullptr, &file), S_OK);
    EXPECT_EQ(Take(name), L"KSynchronizationServiceLib");
    EXPECT_EQ(Take(help), L"KSynchronizationService 1.0 Type Library");
    EXPECT_EQ(Take(file), L"");
}

TEST_F(TypeLibTest, TypesComeInTheLibrarysOrderWithTheirKindsIdsAndHelpStrings) {
    // One row per type in library order. The order is part of the contract here, since the
    // enumerator test addresses enums by these positions. A type inserted in the middle shifts the
    // later ones, and both tables must follow.
    const struct {
        const wchar_t* name;
        TYPEKIND kind;  // as the type's own description reads (a dual is TKIND_DISPATCH)
        // GUID_NULL marks a type without an id of its own, which here is the case for the enums.
        GUID guid;
        const wchar_t* help;
        WORD flags;
    } expected[] = {
        {L"EKSynchronizeFlags", TKIND_ENUM, GUID_NULL, L"", 0},
        {L"EKSyncEventType", TKIND_ENUM, GUID_NULL, L"", 0},
        {L"EKRemoteItemDeleteMode", TKIND_ENUM, GUID_NULL, L"", 0},
        {L"IKClientSync", TKIND_INTERFACE, IID_IKClientSync, L"IKClientSync Interface",
         TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION},
        {L"EKClientSyncCapability", TKIND_ENUM, GUID_NULL, L"", 0},
        {L"EKClientSyncEventType", TKIND_ENUM, GUID_NULL, L"", 0},
        {L"EKClientSyncSupportState", TKIND_ENUM, GUID_NULL, L"", 0},
        {L"EKClientSyncStatus", TKIND_ENUM, GUID_NULL, L"", 0},
        {L"EKClientSyncDirection", TKIND_ENUM, GUID_NULL, L"", 0},
        {L"EKSingleClickSyncInitFlags", TKIND_ENUM, GUID_NULL, L"", 0},
        {L"EKSingleClickSyncEventType", TKIND_ENUM, GUID_NULL, L"", 0},
        {L"KSynchronizationService", TKIND_COCLASS, CLSID_KSynchronizationService,
         L"KSynchronizationService Class", TYPEFLAG_FCANCREATE},
        {L"IKSynchronization", TKIND_DISPATCH, IID_IKSynchronization,
         L"IKSynchronization Interface",
         TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE},
        {L"K2XService", TKIND_COCLASS, CLSID_K2XService, L"K2XService Class", TYPEFLAG_FCANCREATE},
        {L"KSingleClickSync", TKIND_COCLASS, CLSID_KSingleClickSync, L"KSingleClickSync Class",
         TYPEFLAG_FCANCREATE},
        {L"IKSingleClickSync", TKIND_DISPATCH, IID_IKSingleClickSync,
         L"IKSingleClickSync Interface",
         TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE},
        {L"KClientSyncProxy", TKIND_COCLASS, CLSID_KClientSyncProxy, L"KClientSyncProxy Class",
         TYPEFLAG_FCANCREATE},
        {L"IKClientSyncProxy", TKIND_INTERFACE, IID_IKClientSyncProxy,
         L"IKClientSyncProxy Interface", TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION},
        {L"KSyncConstants", TKIND_MODULE, GUID_KSyncConstants, L"KSync Constants", 0},
        {L"KClientSyncConstants", TKIND_MODULE, GUID_KClientSyncConstants, L"KClientSync Constants", 0},
        {L"KSingleClickSyncConstants", TKIND_MODULE, GUID_KSingleClickSyncConstants,
         L"KSingleClickSync Constants", 0},
        {L"KMultimediaClientSync", TKIND_COCLASS, CLSID_KMultimediaClientSync,
         L"KMultimediaClientSync Class", TYPEFLAG_FCANCREATE},
        {L"IKMultimediaClientSync", TKIND_INTERFACE, IID_IKMultimediaClientSync,
         L"IKMultimediaClientSync Interface", TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION},
    };
    // A differing count ends the test before the loop, which would otherwise ask for indexes that
    // do not exist or pass over extra types.
    ASSERT_EQ(m_lib->GetTypeInfoCount(), std::size(expected));
    for (UINT i = 0; i < std::size(expected); ++i) {
        const auto& e = expected[i];
        SCOPED_TRACE(e.name);
        BSTR name = nullptr;
        BSTR help = nullptr;
        ASSERT_EQ(m_lib->GetDocumentation(static_cast<INT>(i), &name, &help, nullptr, nullptr), S_OK);
        EXPECT_EQ(Take(name), e.name);
        EXPECT_EQ(Take(help), e.help);
        CComPtr<ITypeInfo> info = InfoAt(i);
        ASSERT_TRUE(info);
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
        EXPECT_EQ(attr->typekind, e.kind);
        EXPECT_EQ(attr->guid, e.guid);
        EXPECT_EQ(attr->wTypeFlags, e.flags);
        // The version belongs to the library, which is 1.0; the types themselves carry major
        // version 0.
        EXPECT_EQ(attr->wMajorVerNum, 0);
        info->ReleaseTypeAttr(attr);
    }
}

// One expected member of an interface. The id and kind together identify it, because a property's
// get and put share one id.
struct MemberCase {
    const IID* iid;
    const wchar_t* name;
    INVOKEKIND kind;
    DISPID id;
    // Computed from the header by SlotOf and not written as a number, so reordering the header's
    // functions makes the comparison with the library fail.
    int slot;  // in the interface header's vtable
    // The returned value counts as a parameter here when it has a name, such as pVal or ppiItem. A
    // property put has an empty list because its value has none.
    std::vector<const wchar_t*> params;  // named ones, in order
    // The number of trailing parameters a caller may leave out, compared with cParamsOpt.
    SHORT optional;
};

// The table of expected members. The two dual interfaces number theirs from 1, while the other two
// count up from 0x60010000 in the order of their members. InternalObject appears twice under one
// id, once as a get and once as a put. A member added to an interface needs a row here, or the
// count in the next test no longer agrees.
std::vector<MemberCase> Members() {
    using S = IKSynchronization;
    using C = IKSingleClickSync;
    using L = IKClientSync;
    using P = IKClientSyncProxy;
    const IID* sync = &IID_IKSynchronization;
    const IID* single = &IID_IKSingleClickSync;
    const IID* client = &IID_IKClientSync;
    const IID* proxy = &IID_IKClientSyncProxy;
    // Optional parameters are those at the end that a late-bound caller may omit. Add has four
    // parameters of which two are optional and one is the returned nStatus, so one argument is
    // left that must be given.
    return {
        {sync, L"Init", INVOKE_FUNC, 1, SlotOf(&S::Init), {L"piDS", L"nFlags"}, 1},
        {sync, L"PrepareForSynchronize", INVOKE_FUNC, 2, SlotOf(&S::PrepareForSynchronize),
         {L"piTransfer", L"piEnum", L"nFlags", L"ppiScannedItems"}, 1},
        {sync, L"Synchronize", INVOKE_FUNC, 3, SlotOf(&S::Synchronize),
         {L"piTransfer", L"piEnum", L"nFlags"}, 1},
        {sync, L"Abort", INVOKE_FUNC, 4, SlotOf(&S::Abort), {}, 0},
        {sync, L"GetTransferItem", INVOKE_FUNC, 5, SlotOf(&S::GetTransferItem),
         {L"piTransfer", L"ppiTransferItem"}, 0},
        {sync, L"SetRemoteItemDelete", INVOKE_FUNC, 6, SlotOf(&S::SetRemoteItemDelete),
         {L"piItem", L"nMode"}, 1},
        {sync, L"AllowReceive", INVOKE_PROPERTYPUT, 7, SlotOf(&S::put_AllowReceive), {}, 0},
        {sync, L"Add", INVOKE_FUNC, 8, SlotOf(&S::Add),
         {L"piItem", L"piTransferItem", L"nFlags", L"nStatus"}, 2},
        {sync, L"MergeItems", INVOKE_FUNC, 9, SlotOf(&S::MergeItems),
         {L"piLeftItem", L"piRightItem", L"nFlags", L"ppiItem"}, 0},
        {sync, L"CreateSyncSubset", INVOKE_FUNC, 10, SlotOf(&S::CreateSyncSubset),
         {L"piTransferItem", L"piEnum", L"nFlags", L"ppiSyncSubset"}, 1},
        {sync, L"SetItemSyncState", INVOKE_FUNC, 11, SlotOf(&S::SetItemSyncState),
         {L"piTransferItem", L"piItem", L"dtSync", L"bDelete"}, 1},
        {sync, L"GetTransferItemFromUID", INVOKE_FUNC, 12, SlotOf(&S::GetTransferItemFromUID),
         {L"strTransferUID", L"ppiTransferItem"}, 0},
        {single, L"GetClients", INVOKE_FUNC, 1, SlotOf(&C::GetClients),
         {L"strSerialNumber", L"ppiClients"}, 0},
        {single, L"StartSync", INVOKE_FUNC, 2, SlotOf(&C::StartSync), {L"piClients", L"nFlags"}, 1},
        {single, L"AbortSync", INVOKE_FUNC, 3, SlotOf(&C::AbortSync), {}, 0},
        {single, L"Clear", INVOKE_FUNC, 4, SlotOf(&C::Clear), {}, 0},
        {client, L"Init", INVOKE_FUNC, 0x60010000, SlotOf(&L::Init), {L"strSerialNumber", L"pbRetVal"}, 0},
        {client, L"StartSync", INVOKE_FUNC, 0x60010001, SlotOf(&L::StartSync), {}, 0},
        {client, L"AbortSync", INVOKE_FUNC, 0x60010002, SlotOf(&L::AbortSync), {}, 0},
        {client, L"Clear", INVOKE_FUNC, 0x60010003, SlotOf(&L::Clear), {}, 0},
        {client, L"ShowConfig", INVOKE_FUNC, 0x60010004, SlotOf(&L::ShowConfig), {}, 0},
        {client, L"ShowLog", INVOKE_FUNC, 0x60010005, SlotOf(&L::ShowLog), {}, 0},
        {client, L"Configuration", INVOKE_PROPERTYGET, 0x60010006, SlotOf(&L::get_Configuration),
         {L"pVal"}, 0},
        {client, L"QueryCapability", INVOKE_FUNC, 0x60010007, SlotOf(&L::QueryCapability),
         {L"nCapability", L"pbRetVal"}, 0},
        {proxy, L"InternalObject", INVOKE_PROPERTYGET, 0x60010000, SlotOf(&P::get_InternalObject),
         {L"pVal"}, 0},
        {proxy, L"InternalObject", INVOKE_PROPERTYPUT, 0x60010000, SlotOf(&P::put_InternalObject),
         {}, 0},
    };
}

TEST_F(TypeLibTest, EveryMemberHasItsIdParametersAndTheHeadersVtableSlot) {
    const std::vector<MemberCase> cases = Members();
    // Every member of the library's interfaces is in the table above.
    size_t described = 0;
    // The sum guards against members the table does not know: 12 + 4 + 8 + 2 = 26 rows.
    // IKMultimediaClientSync is included although it has no row, so a member added to it would
    // raise the sum and fail the test.
    for (const IID* iid : {&IID_IKSynchronization, &IID_IKSingleClickSync, &IID_IKClientSync,
                           &IID_IKClientSyncProxy, &IID_IKMultimediaClientSync}) {
        CComPtr<ITypeInfo> info = InfoOf(*iid);
        ASSERT_TRUE(info);
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
        described += attr->cFuncs;
        info->ReleaseTypeAttr(attr);
    }
    EXPECT_EQ(described, cases.size());

    for (const MemberCase& c : cases) {
        SCOPED_TRACE(c.name);
        CComPtr<ITypeInfo> info = InfoOf(*c.iid);
        ASSERT_TRUE(info);
        // GetIDsOfNames takes its names through a non-const pointer but only reads them, which is
        // why the cast is acceptable.
        LPOLESTR name = const_cast<LPOLESTR>(c.name);
        MEMBERID id = MEMBERID_NIL;
        ASSERT_EQ(info->GetIDsOfNames(&name, 1, &id), S_OK);
        EXPECT_EQ(id, c.id);

        TYPEATTR* attr = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
        // The count is copied out because attr must not be used after it has been released.
        const WORD count = attr->cFuncs;
        info->ReleaseTypeAttr(attr);
        FUNCDESC* found = nullptr;
        // The search goes by id and kind, not by position. Matching the id alone would take the
        // get of InternalObject for its put. The loop ends at the first match and keeps that
        // description; those that do not match are released at once.
        for (UINT i = 0; i < count && !found; ++i) {
            FUNCDESC* desc = nullptr;
            ASSERT_EQ(info->GetFuncDesc(i, &desc), S_OK);
            if (desc->memid == c.id && desc->invkind == c.kind)
                found = desc;
            else
                info->ReleaseFuncDesc(desc);
        }
        ASSERT_NE(found, nullptr);
        // oVft is a byte offset, so the slot is multiplied by the pointer size: slot 7 becomes 56
        // with 8-byte pointers.
        EXPECT_EQ(found->oVft, c.slot * static_cast<int>(sizeof(void*)));
        // Checks how many parameters may be left out; the dispatch tests below depend on this when
        // they pass only the required ones.
        EXPECT_EQ(found->cParamsOpt, c.optional);
        EXPECT_EQ(found->elemdescFunc.tdesc.vt, VT_HRESULT);
        info->ReleaseFuncDesc(found);

        if (c.kind == INVOKE_PROPERTYPUT) continue;  // the put's value has no name
        // Eight places are enough for this table: the longest entry is a member name followed by
        // four parameters.
        BSTR names[8] = {};
        UINT got = 0;
        // GetNames puts the member's own name first and its parameters after it, so the expected
        // list is built in that order.
        ASSERT_EQ(info->GetNames(c.id, names, 8, &got), S_OK);
        std::vector<std::wstring> actual;
        for (UINT i = 0; i < got; ++i) actual.push_back(Take(names[i]));
        std::vector<std::wstring> wanted{c.name};
        wanted.insert(wanted.end(), c.params.begin(), c.params.end());
        EXPECT_EQ(actual, wanted);
    }
}

// The enumerators and constants, read back from the library by name.
std::vector<std::pair<std::wstring, CComVariant>> MembersOf(ITypeInfo* info) {
    std::vector<std::pair<std::wstring, CComVariant>> members;
    TYPEATTR* attr = nullptr;
    if (info->GetTypeAttr(&attr) != S_OK) return members;
    const WORD count = attr->cVars;
    info->ReleaseTypeAttr(attr);
    for (UINT i = 0; i < count; ++i) {
        VARDESC* desc = nullptr;
        if (info->GetVarDesc(i, &desc) != S_OK) break;
        BSTR name = nullptr;
        UINT got = 0;
        info->GetNames(desc->memid, &name, 1, &got);
        // The value is copied into a CComVariant before the description is released, because
        // lpvarValue points into memory that belongs to the description. For a string constant
        // this copies the text as well.
        members.emplace_back(Take(name), CComVariant(*desc->lpvarValue));
        info->ReleaseVarDesc(desc);
    }
    return members;
}

TYPEKIND KindAt(ITypeLib* lib, UINT index) {
    // TKIND_MAX is no real kind, so a failed query cannot be mistaken for the expected one.
    TYPEKIND kind = TKIND_MAX;
    lib->GetTypeInfoType(index, &kind);
    return kind;
}

// Names are compared as text and values with the header's enumerators, so renaming or renumbering
// on one side alone is noticed.
TEST_F(TypeLibTest, EnumeratorsHaveTheHeadersValues) {
    using Enumerators = std::vector<std::pair<std::wstring, LONG>>;
    const struct {
        // Positions from the table of types above. Index 3 is left out because IKClientSync, an
        // interface, stands between the enums.
        UINT index;
        Enumerators enumerators;
    } cases[] = {
        {0,
         {{L"EKSynchronizeFlags_Asyncronous", EKSynchronizeFlags_Asyncronous},
          {L"EKSynchronizeFlags_UseSetRemoteItemDelete", EKSynchronizeFlags_UseSetRemoteItemDelete},
          {L"EKSynchronizeFlags_PreserveRemoteItems", EKSynchronizeFlags_PreserveRemoteItems},
          {L"EKSynchronizeFlags_NewCaptured", EKSynchronizeFlags_NewCaptured},
          {L"EKSynchronizeFlags_UpdateTransferItemLinks", EKSynchronizeFlags_UpdateTransferItemLinks},
          {L"EKSynchronizeFlags_UseDataStoreBatcher", EKSynchronizeFlags_UseDataStoreBatcher}}},
        {1,
         {{L"EKSyncEventType_Completed", EKSyncEventType_Completed},
          {L"EKSyncEventType_Progress", EKSyncEventType_Progress},
          {L"EKSyncEventType_Error", EKSyncEventType_Error},
          {L"EKSyncEventType_Aborted", EKSyncEventType_Aborted},
          {L"EKSyncEventType_QueryRemoteItemDelete", EKSyncEventType_QueryRemoteItemDelete},
          {L"EKSyncEventType_FlushRemoteItemDelete", EKSyncEventType_FlushRemoteItemDelete},
          {L"EKSyncEventType_ItemAddedPC", EKSyncEventType_ItemAddedPC},
          {L"EKSyncEventType_ItemUpdatedPC", EKSyncEventType_ItemUpdatedPC},
          {L"EKSyncEventType_ItemDeletedPC", EKSyncEventType_ItemDeletedPC},
          {L"EKSyncEventType_ItemIgnoredPC", EKSyncEventType_ItemIgnoredPC},
          {L"EKSyncEventType_ItemErrorPC", EKSyncEventType_ItemErrorPC},
          {L"EKSyncEventType_ItemAddedTransfer", EKSyncEventType_ItemAddedTransfer},
          {L"EKSyncEventType_ItemUpdatedTransfer", EKSyncEventType_ItemUpdatedTransfer},
          {L"EKSyncEventType_ItemDeletedTransfer", EKSyncEventType_ItemDeletedTransfer},
          {L"EKSyncEventType_ItemIgnoredTransfer", EKSyncEventType_ItemIgnoredTransfer},
          {L"EKSyncEventType_ItemErrorTransfer", EKSyncEventType_ItemErrorTransfer},
          {L"EKSyncEventType_ConnectionBusy", EKSyncEventType_ConnectionBusy},
          {L"EKSyncEventType_UserInteractionNeeded", EKSyncEventType_UserInteractionNeeded},
          {L"EKSyncEventType_ItemPresentInPC", EKSyncEventType_ItemPresentInPC}}},
        {2,
         {{L"EKRemoteItemDeleteMode_NoDelete", EKRemoteItemDeleteMode_NoDelete},
          {L"EKRemoteItemDeleteMode_HardDelete", EKRemoteItemDeleteMode_HardDelete},
          {L"EKRemoteItemDeleteMode_SoftDelete", EKRemoteItemDeleteMode_SoftDelete},
          {L"EKRemoteItemDeleteMode_Flush", EKRemoteItemDeleteMode_Flush}}},
        {4,
         {{L"EKClientSyncCapability_SupportShowConfig", EKClientSyncCapability_SupportShowConfig},
          {L"EKClientSyncCapability_SupportShowLog", EKClientSyncCapability_SupportShowLog}}},
        {5,
         {{L"EKClientSyncEventType_Completed", EKClientSyncEventType_Completed},
          {L"EKClientSyncEventType_Progress", EKClientSyncEventType_Progress},
          {L"EKClientSyncEventType_Error", EKClientSyncEventType_Error},
          {L"EKClientSyncEventType_Aborted", EKClientSyncEventType_Aborted},
          {L"EKClientSyncEventType_Log", EKClientSyncEventType_Log}}},
        {6,
         {{L"EKClientSyncSupportState_Supported", EKClientSyncSupportState_Supported},
          {L"EKClientSyncSupportState_DeviceOldSWVersion", EKClientSyncSupportState_DeviceOldSWVersion},
          {L"EKClientSyncSupportState_DeviceSWMissing", EKClientSyncSupportState_DeviceSWMissing},
          {L"EKClientSyncSupportState_PCOldSWVersion", EKClientSyncSupportState_PCOldSWVersion},
          {L"EKClientSyncSupportState_PCSWMissing", EKClientSyncSupportState_PCSWMissing},
          {L"EKClientSyncSupportState_SubsystemFailure", EKClientSyncSupportState_SubsystemFailure},
          {L"EKClientSyncSupportState_RequiresConfiguration",
           EKClientSyncSupportState_RequiresConfiguration},
          {L"EKClientSyncSupportState_NotInitialized", EKClientSyncSupportState_NotInitialized}}},
        {7,
         {{L"EKClientSyncStatus_Added", EKClientSyncStatus_Added},
          {L"EKClientSyncStatus_Updated", EKClientSyncStatus_Updated},
          {L"EKClientSyncStatus_Ignored", EKClientSyncStatus_Ignored},
          {L"EKClientSyncStatus_Deleted", EKClientSyncStatus_Deleted},
          {L"EKClientSyncStatus_Error", EKClientSyncStatus_Error}}},
        {8,
         {{L"EKClientSyncDirection_PCToKC", EKClientSyncDirection_PCToKC},
          {L"EKClientSyncDirection_KCToPC", EKClientSyncDirection_KCToPC}}},
        {9, {{L"EKSingleClickSyncInitFlags_Asynchronous", EKSingleClickSyncInitFlags_Asynchronous}}},
        {10,
         {{L"EKSingleClickSyncEventType_Completed", EKSingleClickSyncEventType_Completed},
          {L"EKSingleClickSyncEventType_Progress", EKSingleClickSyncEventType_Progress},
          {L"EKSingleClickSyncEventType_Error", EKSingleClickSyncEventType_Error},
          {L"EKSingleClickSyncEventType_Aborted", EKSingleClickSyncEventType_Aborted}}},
    };
    // The values the system relies on in stored records and event items.
    static_assert(EKSynchronizeFlags_UseDataStoreBatcher == 32 && EKSyncEventType_ItemPresentInPC == 19 &&
                  EKClientSyncSupportState_NotInitialized == 8 && EKClientSyncDirection_KCToPC == 2);
    for (const auto& c : cases) {
        // The kind is checked before the members are read, so a shifted index is reported as such
        // and not as a list of wrong names.
        ASSERT_EQ(KindAt(m_lib, c.index), TKIND_ENUM);
        auto members = MembersOf(InfoAt(c.index));
        // Both lists are read with the same index below, so their sizes must agree before the loop
        // starts.
        ASSERT_EQ(members.size(), c.enumerators.size()) << c.index;
        for (size_t i = 0; i < members.size(); ++i) {
            EXPECT_EQ(members[i].first, c.enumerators[i].first);
            // The library stores enumerators as 32-bit integers. The type is checked because lVal
            // means something only for that type.
            EXPECT_EQ(members[i].second.vt, VT_I4) << members[i].first;
            EXPECT_EQ(members[i].second.lVal, c.enumerators[i].second) << members[i].first;
        }
    }
}

TEST_F(TypeLibTest, ConstantsAreTheSharedNamesOnTheMakersHost) {
    using Constants = std::vector<std::pair<std::wstring, std::wstring>>;
    const std::wstring host = L"http://www.quarrin.example";
    const struct {
        // Modules carry a GUID, unlike the enums, so they are looked up by id and their position
        // does not matter here.
        GUID guid;
        Constants constants;
    } cases[] = {
        {GUID_KSyncConstants,
         {{L"SYNC_EVENT_NS", host + L"/Ke2e/ns/sync#event"},
          {L"SYNC_EVENT_PROPERTY_TYPE", L"Type"},
          {L"SYNC_EVENT_PROPERTY_DONE", L"Done"},
          {L"SYNC_EVENT_PROPERTY_TOTAL", L"Total"},
          {L"SYNC_EVENT_PROPERTY_ERRORXML", L"ErrorXML"},
          {L"SYNC_EVENT_PROPERTY_ITEM", L"Item"},
          {L"SYNC_NS", host + L"/Ke2e/ns/sync"},
          {L"SYNCTRANSFER_PROPERTY_GUID", L"GUID"},
          {L"SYNCTRANSFER_PROPERTY_TRANSFERUID", L"TransferUID"},
          {L"SYNCTRANSFER_PROPERTY_ACCEPTEDTYPES", L"AcceptedTypes"},
          {L"SYNCITEM_PROPERTY_GUID", L"GUID"},
          {L"SYNCITEM_PROPERTY_TRANSFERGUID", L"TransferGUID"},
          {L"SYNCITEM_PROPERTY_ITEMGUID", L"ItemGUID"},
          {L"SYNCITEM_PROPERTY_SYNCDATE", L"SyncDate"},
          {L"SCHEMA_TYPE_SYNCTRANSFER", L"SyncTransfer"},
          {L"SCHEMA_TYPE_SYNCITEM", L"SyncItem"}}},
        {GUID_KClientSyncConstants,
         {{L"CLIENTSYNC_CONFIG_NS", host + L"/Ke2e/ns/clientsync#config"},
          {L"CLIENTSYNC_CONFIG_PROPERTY_CLSID", L"CLSID"},
          {L"CLIENTSYNC_CONFIG_PROPERTY_NAME", L"Name"},
          {L"CLIENTSYNC_CONFIG_PROPERTY_SUPPORT", L"Support"},
          {L"CLIENTSYNC_CONFIG_PROPERTY_VERSION", L"Version"},
          {L"CLIENTSYNC_CONFIG_PROPERTY_HWND", L"HWND"},
          {L"CLIENTSYNC_CONFIG_PROPERTY_MIMETYPES", L"MimeTypes"},
          {L"CLIENTSYNC_EVENT_NS", host + L"/Ke2e/ns/clientsync#event"},
          {L"CLIENTSYNC_EVENT_PROPERTY_TYPE", L"Type"},
          {L"CLIENTSYNC_EVENT_PROPERTY_DONE", L"Done"},
          {L"CLIENTSYNC_EVENT_PROPERTY_TOTAL", L"Total"},
          {L"CLIENTSYNC_EVENT_PROPERTY_ERRORXML", L"ErrorXML"},
          {L"CLIENTSYNC_EVENT_PROPERTY_MIMETYPE", L"MimeType"},
          {L"CLIENTSYNC_EVENT_PROPERTY_TITLE", L"Title"},
          {L"CLIENTSYNC_EVENT_PROPERTY_DIRECTION", L"Direction"},
          {L"CLIENTSYNC_EVENT_PROPERTY_STATUS", L"Status"},
          {L"CLIENTSYNC_EVENT_PROPERTY_DATASTOREGUID", L"DataStoreGUID"}}},
        {GUID_KSingleClickSyncConstants,
         {{L"SINGLECLICKSYNC_EVENT_NS", host + L"/Ke2e/ns/singleclicksync#event"},
          {L"SINGLECLICKSYNC_EVENT_PROPERTY_TYPE", L"Type"},
          {L"SINGLECLICKSYNC_EVENT_PROPERTY_DONE", L"Done"},
          {L"SINGLECLICKSYNC_EVENT_PROPERTY_TOTAL", L"Total"},
          {L"SINGLECLICKSYNC_EVENT_PROPERTY_DONECLIENT", L"DoneClient"},
          {L"SINGLECLICKSYNC_EVENT_PROPERTY_TOTALCLIENT", L"TotalClient"},
          {L"SINGLECLICKSYNC_EVENT_PROPERTY_ERRORXML", L"ErrorXML"},
          {L"SINGLECLICKSYNC_EVENT_PROPERTY_CLIENT", L"Client"}}},
    };
    // The library and the shared header give the same text.
    EXPECT_EQ(std::wstring(SYNC_EVENT_NS), host + L"/Ke2e/ns/sync#event");
    // These comparisons use the header's own macros, while the loop below compares the library
    // with the same expected text. Together they tie header and library to each other.
    EXPECT_EQ(std::wstring(SINGLECLICKSYNC_EVENT_NS), host + L"/Ke2e/ns/singleclicksync#event");
    for (const auto& c : cases) {
        CComPtr<ITypeInfo> info = InfoOf(c.guid);
        ASSERT_TRUE(info);
        auto members = MembersOf(info);
        ASSERT_EQ(members.size(), c.constants.size());
        for (size_t i = 0; i < members.size(); ++i) {
            EXPECT_EQ(members[i].first, c.constants[i].first);
            // Fatal, because bstrVal may be read as a pointer only when the variant really holds a
            // string.
            ASSERT_EQ(members[i].second.vt, VT_BSTR) << members[i].first;
            EXPECT_EQ(std::wstring(members[i].second.bstrVal), c.constants[i].second)
                << members[i].first;
        }
    }
}

TEST_F(TypeLibTest, CoclassesListTheirInterfacesAndEventSource) {
    // The default flag alone marks the interface a client gets first. Together with the source
    // flag it marks the interface through which the coclass sends its events, so the sink is one
    // the client implements.
    const INT def = IMPLTYPEFLAG_FDEFAULT;
    const INT source = IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE;
    using Impls = std::vector<std::pair<std::wstring, INT>>;
    const struct {
        // Rows list the interfaces in the coclass's order, and order counts in the comparison.
        // KClientSyncProxy has an extra interface with no flags, and KMultimediaClientSync lists
        // no event source.
        CLSID clsid;
        Impls impls;
    } cases[] = {
        {CLSID_KSynchronizationService, {{L"IKSynchronization", def}, {L"IKEventSink", source}}},
        {CLSID_K2XService, {{L"IKSynchronization", def}, {L"IKEventSink", source}}},
        {CLSID_KSingleClickSync, {{L"IKSingleClickSync", def}, {L"IKEventSink", source}}},
        {CLSID_KClientSyncProxy,
         {{L"IKClientSync", def}, {L"IKClientSyncProxy", 0}, {L"IKEventSink", source}}},
        {CLSID_KMultimediaClientSync, {{L"IKMultimediaClientSync", def}}},
    };
    // The event sink is the event library's type: its table resolves the reference.
    HMODULE events = LoadLibraryW(platform::FromUtf8(testsupport::ModulePath("KEvent")).c_str());
    // The module stays loaded until the loop is done, since the references to IKEventSink are
    // resolved during it.
    ASSERT_NE(events, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(GuidText(c.clsid));
        CComPtr<ITypeInfo> info = InfoOf(c.clsid);
        ASSERT_TRUE(info);
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
        const WORD count = attr->cImplTypes;
        info->ReleaseTypeAttr(attr);
        Impls actual;
        for (UINT i = 0; i < count; ++i) {
            // A coclass does not hold its interfaces directly. It gives a reference handle for
            // each position, and GetRefTypeInfo turns that into a type description, which may come
            // from another library.
            HREFTYPE ref = 0;
            INT flags = 0;
            CComPtr<ITypeInfo> impl;
            ASSERT_EQ(info->GetRefTypeOfImplType(i, &ref), S_OK);
            ASSERT_EQ(info->GetImplTypeFlags(i, &flags), S_OK);
            ASSERT_EQ(info->GetRefTypeInfo(ref, &impl), S_OK);
            BSTR name = nullptr;
            // MEMBERID_NIL asks for the name of the type itself, not of one of its members.
            impl->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr);
            actual.emplace_back(Take(name), flags);
        }
        EXPECT_EQ(actual, c.impls);
    }
    FreeLibrary(events);
}

}  // namespace
}  // namespace moduletest

namespace moduletest {
namespace {

// A dual interface implemented by the test: its IUnknown and IDispatch sides do nothing,
// and every member of its own records that it was reached.
template <class I>
class Recording : public I {
public:
    // Accepts the three interfaces a dual object must answer for and returns the same pointer for
    // each, as IUnknown and IDispatch are the bases of I.
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (riid != IID_IUnknown && riid != IID_IDispatch && riid != IidOf<I>()) return E_NOINTERFACE;
        *ppv = static_cast<I*>(this);
        return S_OK;
    }
    // The counts are fixed because the tests keep these objects on the stack. Release must not
    // destroy them, whatever the type library code does with its references.
    STDMETHOD_(ULONG, AddRef)() override { return 2; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
    STDMETHOD(GetTypeInfoCount)(UINT*) override { return E_NOTIMPL; }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // The object's own Invoke is not what the tests call. They go through ITypeInfo::Invoke, which
    // calls the member by its place in the vtable, so these stubs need no behaviour.
    STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    // Names in the order of the calls. The tests compare the whole list, so a second, unwanted
    // call is noticed as well as a wrong one.
    std::vector<std::wstring> m_reached;

protected:
    // Every recorded member succeeds, so an error returned by Invoke comes from the dispatching
    // and not from the object.
    HRESULT Reached(const wchar_t* name) {
        m_reached.push_back(name);
        return S_OK;
    }
};

// An engine of the test's own, which also keeps what Init was given as nFlags.
class RecordingEngine : public Recording<IKSynchronization> {
public:
    // Keeps a plain copy of the variant, without taking over anything it may point to. That is
    // enough for the test below, which reads only its type and error code.
    STDMETHOD(Init)(IKDataStore*, VARIANT nFlags) override {
        m_flags = nFlags;
        return Reached(L"Init");
    }
    STDMETHOD(PrepareForSynchronize)(IKTransfer*, IKEnum*, VARIANT, IKEnum**) override {
        return Reached(L"PrepareForSynchronize");
    }
    STDMETHOD(Synchronize)(IKTransfer*, IKEnum*, VARIANT) override { return Reached(L"Synchronize"); }
    STDMETHOD(Abort)() override { return Reached(L"Abort"); }
    STDMETHOD(GetTransferItem)(IKTransfer*, IKItem**) override { return Reached(L"GetTransferItem"); }
    STDMETHOD(SetRemoteItemDelete)(IKItem*, VARIANT) override { return Reached(L"SetRemoteItemDelete"); }
    // Records the property's name without the put prefix, because the library and the table of
    // cases call it by that name.
    STDMETHOD(put_AllowReceive)(VARIANT_BOOL) override { return Reached(L"AllowReceive"); }
    // The 3 gives the test something to find: nStatus is the return value, so Invoke must deliver
    // it in its result variant. It writes without a null check, relying on Invoke to supply the
    // place.
    STDMETHOD(Add)(IKItem*, VARIANT, VARIANT, LONG* nStatus) override {
        *nStatus = 3;
        return Reached(L"Add");
    }
    STDMETHOD(MergeItems)(IKItem*, IKItem*, LONG, IKItem**) override { return Reached(L"MergeItems"); }
    STDMETHOD(CreateSyncSubset)(IKItem*, IKEnum*, VARIANT, IKEnum**) override {
        return Reached(L"CreateSyncSubset");
    }
    STDMETHOD(SetItemSyncState)(IKItem*, IKItem*, DATE, VARIANT) override { return Reached(L"SetItemSyncState"); }
    STDMETHOD(GetTransferItemFromUID)(BSTR, IKItem**) override { return Reached(L"GetTransferItemFromUID"); }

    // Starts as an empty variant, so the missing-argument value the last test expects can only
    // have come through Init.
    VARIANT m_flags{};
};

TEST_F(TypeLibTest, DispatchCallsReachTheEnginesMemberOfTheSameName) {
    CComPtr<ITypeInfo> info = InfoOf(IID_IKSynchronization);
    ASSERT_TRUE(info);
    // The arguments a late-bound caller must give (every one left empty, which the
    // bindings pass as null objects, empty text, zero and false).
    const struct {
        const wchar_t* name;
        DISPID id;
        WORD flags;
        // Arguments without the optional ones and without the returned value.
        // PrepareForSynchronize has four parameters, of which nFlags is optional and
        // ppiScannedItems is returned, so 2 remain.
        UINT required;
    } cases[] = {
        {L"Init", 1, DISPATCH_METHOD, 1},
        {L"PrepareForSynchronize", 2, DISPATCH_METHOD, 2},
        {L"Synchronize", 3, DISPATCH_METHOD, 2},
        {L"Abort", 4, DISPATCH_METHOD, 0},
        {L"GetTransferItem", 5, DISPATCH_METHOD, 1},
        {L"SetRemoteItemDelete", 6, DISPATCH_METHOD, 1},
        {L"AllowReceive", 7, DISPATCH_PROPERTYPUT, 1},
        {L"Add", 8, DISPATCH_METHOD, 1},
        {L"MergeItems", 9, DISPATCH_METHOD, 3},
        {L"CreateSyncSubset", 10, DISPATCH_METHOD, 2},
        {L"SetItemSyncState", 11, DISPATCH_METHOD, 3},
        {L"GetTransferItemFromUID", 12, DISPATCH_METHOD, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object per case keeps the list of reached members to this one call.
        RecordingEngine engine;
        std::vector<VARIANT> args(c.required);
        // VariantInit makes each argument VT_EMPTY; Invoke then converts it to the type the
        // parameter needs.
        for (VARIANT& arg : args) VariantInit(&arg);
        // By COM's rule, the new value of a property put is passed as a named argument with the id
        // DISPID_PROPERTYPUT. A method call here has no named arguments, so both the pointer and
        // the count depend on the kind.
        DISPID put = DISPID_PROPERTYPUT;
        DISPPARAMS params{args.data(), c.flags == DISPATCH_PROPERTYPUT ? &put : nullptr, c.required,
                          c.flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
        CComVariant result;
        // The cast picks the exact interface whose vtable the description refers to, since Invoke
        // receives an untyped pointer and calls through the slot it finds there.
        ASSERT_EQ(info->Invoke(static_cast<IKSynchronization*>(&engine), c.id, c.flags, &params, &result,
                               nullptr, nullptr),
                  S_OK);
        EXPECT_EQ(engine.m_reached, std::vector<std::wstring>{c.name});
        // Add is the member whose returned value is checked, by the 3 its recording version wrote.
        if (c.id == 8) {
            EXPECT_EQ(result.lVal, 3);
        }
    }
}

// The same recording object for the other dual interface, with just its four members to fill in.
class RecordingSingleClick : public Recording<IKSingleClickSync> {
public:
    STDMETHOD(GetClients)(BSTR, IKEnum**) override { return Reached(L"GetClients"); }
    STDMETHOD(StartSync)(IKEnum*, VARIANT) override { return Reached(L"StartSync"); }
    STDMETHOD(AbortSync)() override { return Reached(L"AbortSync"); }
    STDMETHOD(Clear)() override { return Reached(L"Clear"); }
};

// Works like the engine test, but this interface has no properties, so each call is a plain method
// call without named arguments.
TEST_F(TypeLibTest, DispatchCallsReachTheSingleClickSyncsMemberOfTheSameName) {
    CComPtr<ITypeInfo> info = InfoOf(IID_IKSingleClickSync);
    ASSERT_TRUE(info);
    const struct {
        const wchar_t* name;
        DISPID id;
        // StartSync needs only piClients because nFlags may be left out. GetClients needs only the
        // serial number because ppiClients is its returned value.
        UINT required;
    } cases[] = {{L"GetClients", 1, 1}, {L"StartSync", 2, 1}, {L"AbortSync", 3, 0}, {L"Clear", 4, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSingleClick single;
        std::vector<VARIANT> args(c.required);
        for (VARIANT& arg : args) VariantInit(&arg);
        // With no required arguments the vector is empty and the count is 0, so its data pointer
        // is not read.
        DISPPARAMS params{args.data(), nullptr, c.required, 0};
        CComVariant result;
        ASSERT_EQ(info->Invoke(static_cast<IKSingleClickSync*>(&single), c.id, DISPATCH_METHOD, &params,
                               &result, nullptr, nullptr),
                  S_OK);
        EXPECT_EQ(single.m_reached, std::vector<std::wstring>{c.name});
    }
}

TEST_F(TypeLibTest, LeftOutFlagsOfALateBoundInitArriveAsTheMissingVariant) {
    CComPtr<ITypeInfo> info = InfoOf(IID_IKSynchronization);
    ASSERT_TRUE(info);
    RecordingEngine engine;
    VARIANT store;
    // An empty variant stands for the store, which the binding passes on as a null object; the
    // recording Init does not look at it.
    VariantInit(&store);
    // Only one argument is given for Init's two parameters, so Invoke itself must supply the
    // optional nFlags.
    DISPPARAMS params{&store, nullptr, 1, 0};
    ASSERT_EQ(info->Invoke(static_cast<IKSynchronization*>(&engine), 1, DISPATCH_METHOD, &params, nullptr,
                           nullptr, nullptr),
              S_OK);
    // COM represents an omitted optional VARIANT as VT_ERROR with DISP_E_PARAMNOTFOUND. Both parts
    // are checked, because an empty variant or a zero would look to the engine like flags the
    // caller had actually passed.
    EXPECT_EQ(engine.m_flags.vt, VT_ERROR);
    EXPECT_EQ(engine.m_flags.scode, DISP_E_PARAMNOTFOUND);
}

}  // namespace
}  // namespace moduletest
