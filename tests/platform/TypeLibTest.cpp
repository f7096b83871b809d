// Type-library tables: the binary form, ITypeLib/ITypeInfo over a table, LoadTypeLib
// from files, and registration in the registry.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "PlatformFolder.h"
#include "platform/Host.h"
#include "platform/Module.h"
#include "platform/Registry.h"
#include "platform/TypeLib.h"

namespace {

using namespace platform::typelib;

constexpr GUID kLibId = MakeGUID("5D1E4C71-3A0B-4C8E-9F12-6B7A8C9D0E11");
// The library SyncLibrary imports. A later test also registers a different library under this id.
constexpr GUID kItemsLibId = MakeGUID("5D1E4C71-3A0B-4C8E-9F12-6B7A8C9D0E12");
constexpr IID kIidSync = MakeGUID("5D1E4C71-3A0B-4C8E-9F12-6B7A8C9D0E21");
constexpr IID kIidClient = MakeGUID("5D1E4C71-3A0B-4C8E-9F12-6B7A8C9D0E22");
constexpr IID kIidPlain = MakeGUID("5D1E4C71-3A0B-4C8E-9F12-6B7A8C9D0E23");
constexpr IID kIidSink = MakeGUID("5D1E4C71-3A0B-4C8E-9F12-6B7A8C9D0E24");
// Used only as the target of parameter types. No type in SyncLibrary carries it, so looking it up
// there must fail.
constexpr IID kIidItem = MakeGUID("5D1E4C71-3A0B-4C8E-9F12-6B7A8C9D0E31");
constexpr CLSID kClsidService = MakeGUID("5D1E4C71-3A0B-4C8E-9F12-6B7A8C9D0E41");
constexpr GUID kConstantsId = MakeGUID("5D1E4C71-3A0B-4C8E-9F12-6B7A8C9D0E51");

// A library shaped like the system's: an enumeration, a dual interface with optional and
// [out, retval] parameters and a property put, an oleautomation IUnknown interface with
// compiler-numbered ids, a plain interface, a dispinterface, a coclass with a source
// interface and a constants module.
Library SyncLibrary() {
    // A reference by name and id to a type of the imported library; the type itself is not
    // described here.
    const Type item = InterfacePtr(L"IKItem", kIidItem);
    // The order of the types is part of the contract with the tests, which address them by index:
    // 0 is the enumeration, 1 ISync, 5 the coclass and 6 the constants module. A type inserted in
    // between shifts those numbers.
    return Library{
        .libid = kLibId,
        .name = L"SyncLib",
        .help = L"Sync 1.0 Type Library",
        .major = 1,
        .minor = 0,
        .imports = {{L"Items.tlb", kItemsLibId, 1, 0}},
        .types =
            {
                {.kind = TKIND_ENUM,
                 .name = L"ESyncFlags",
                 .members = {{L"ESyncFlags_Async", LONG(1)}, {L"ESyncFlags_Batch", LONG(32)}}},
                {.kind = TKIND_INTERFACE,
                 .name = L"ISync",
                 .guid = kIidSync,
                 .help = L"ISync Interface",
                 .flags = TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION |
                          TYPEFLAG_FDISPATCHABLE,
                 .impls = {BaseIDispatch},
                 .methods =
                     {
                         {.name = L"Init",
                          .id = 1,
                          .params = {{L"piItem", item}, {L"nFlags", VT_VARIANT, ParamOptional}}},
                         {.name = L"Merge",
                          .id = 2,
                          .params = {{L"piLeft", item},
                                     {L"nFlags", VT_I4, ParamDefault, LONG(7)},
                                     {L"ppiItem", Ptr(item), ParamRetVal}}},
                         {.name = L"AllowReceive",
                          .id = 3,
                          .kind = INVOKE_PROPERTYPUT,
                          .params = {{L"", VT_BOOL}}},
                         {.name = L"Mode",
                          .id = 4,
                          .params = {{L"eMode", EnumType(L"ESyncFlags")},
                                     {L"strName", VT_BSTR, ParamDefault, std::wstring(L"x")},
                                     {L"dScale", VT_R8, ParamDefault, 2.5},
                                     {L"bOn", VT_BOOL, ParamDefault, true}}},
                     }},
                {.kind = TKIND_INTERFACE,
                 .name = L"IClient",
                 .guid = kIidClient,
                 .flags = TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION,
                 .impls = {BaseIUnknown},
                 .methods = {{.name = L"Configuration",
                              .id = 0x60010000,
                              .kind = INVOKE_PROPERTYGET,
                              .params = {{L"pVal", Ptr(item), ParamRetVal}}}}},
                {.kind = TKIND_INTERFACE,
                 .name = L"IPlain",
                 .guid = kIidPlain,
                 .impls = {BaseIUnknown},
                 .methods = {{.name = L"Run", .id = 0x60010000}}},
                {.kind = TKIND_DISPATCH,
                 .name = L"ISink",
                 .guid = kIidSink,
                 .impls = {BaseIDispatch},
                 .methods = {{.name = L"OnEvent",
                              .id = 1,
                              .params = {{L"varEvent", VT_VARIANT}},
                              .result = VT_VOID}}},
                {.kind = TKIND_COCLASS,
                 .name = L"Service",
                 .guid = kClsidService,
                 .help = L"Service Class",
                 .flags = TYPEFLAG_FCANCREATE,
                 .impls = {{L"ISync", kIidSync, IMPLTYPEFLAG_FDEFAULT},
                           {L"ISink", kIidSink, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}}},
                {.kind = TKIND_MODULE,
                 .name = L"SyncConstants",
                 .guid = kConstantsId,
                 .help = L"Sync Constants",
                 .members = {{L"SYNC_NS", std::wstring(L"http://host.example/ns/sync")},
                             {L"SYNC_PROPERTY_TYPE", std::wstring(L"Type")}}},
            },
    };
}

// Lets a unique_ptr give back its COM reference through Release instead of deleting the object.
struct Released {
    void operator()(IUnknown* p) const {
        if (p) p->Release();
    }
};
// Owns one COM reference. The underscore keeps the name apart from Ptr, with which SyncLibrary
// builds pointer types.
template <class I>
using Ptr_ = std::unique_ptr<I, Released>;

// Takes over the string: copies it, frees it and returns the copy, so a BSTR may be passed in only
// once. The length comes from SysStringLen and not from a terminator, and null gives an empty
// string.
std::wstring Take(BSTR b) {
    std::wstring s = b ? std::wstring(b, SysStringLen(b)) : std::wstring();
    SysFreeString(b);
    return s;
}

// Copies the table into shared ownership, so the caller may pass a temporary. A failed creation is
// recorded as a test failure, but the test goes on with whatever pointer was left.
Ptr_<ITypeLib> Open(const Library& lib) {
    ITypeLib* tl = nullptr;
    EXPECT_EQ(S_OK, CreateTypeLib(std::make_shared<Library>(lib), &tl));
    return Ptr_<ITypeLib>(tl);
}

// An unknown id counts as a test failure here, so tests that expect a lookup to fail call
// GetTypeInfoOfGuid directly.
Ptr_<ITypeInfo> TypeInfoOf(ITypeLib* tl, REFGUID guid) {
    ITypeInfo* ti = nullptr;
    EXPECT_EQ(S_OK, tl->GetTypeInfoOfGuid(guid, &ti));
    return Ptr_<ITypeInfo>(ti);
}

// ---- Binary form --------------------------------------------------------------------------

TEST(TypeLibFormat, TableRoundTripsThroughTheBinaryForm) {
    // The table is written, read and written again. Comparing the tables shows that reading loses
    // nothing, and comparing the bytes shows that a table read back is written the same way.
    const Library lib = SyncLibrary();
    std::vector<BYTE> bytes = Serialize(lib);
    Library back;
    ASSERT_EQ(S_OK, Deserialize(bytes.data(), bytes.size(), back));
    EXPECT_EQ(lib, back);
    EXPECT_EQ(bytes, Serialize(back));  // generated resources are reproducible
}

TEST(TypeLibFormat, BindingsAreNotPartOfTheBinaryForm) {
    Library lib = SyncLibrary();
    // Binds code to ISync's Init. An address in this process would mean nothing in a file, so the
    // binding has to be dropped on writing.
    lib.types[1].methods[0].invoke = [](IUnknown*, CallFrame&) -> HRESULT { return S_OK; };
    std::vector<BYTE> bytes = Serialize(lib);
    Library back;
    ASSERT_EQ(S_OK, Deserialize(bytes.data(), bytes.size(), back));
    EXPECT_EQ(nullptr, back.types[1].methods[0].invoke);
    // The bytes match those of a table that never had a binding, so not even a mark of it is
    // written.
    EXPECT_EQ(bytes, Serialize(SyncLibrary()));
}

TEST(TypeLibFormat, RefusesEveryTruncationAndForeignBytes) {
    const std::vector<BYTE> bytes = Serialize(SyncLibrary());
    Library out;
    // Tries each proper prefix, from no bytes up to all but the last. The assertion stops at the
    // first length accepted, which keeps one mistake from printing a failure for each later
    // length.
    for (size_t n = 0; n < bytes.size(); ++n)
        ASSERT_EQ(TYPE_E_CANTLOADLIBRARY, Deserialize(bytes.data(), n, out)) << "length " << n;

    // A library without imports: its first type's kind follows the header, which is all
    // an empty library holds.
    const std::vector<BYTE> single = Serialize(Library{.types = {{.kind = TKIND_ENUM}}});
    const size_t firstKind = Serialize(Library{}).size();
    // The unchanged bytes load, so each refusal below is due to the one byte that was replaced.
    ASSERT_EQ(S_OK, Deserialize(single.data(), single.size(), out));
    // One byte of the valid form and its replacement. TKIND_ALIAS is a real type kind, but not one
    // that the binary form accepts.
    struct Case {
        const char* what;
        size_t offset;
        BYTE value;
    } cases[] = {
        {"magic", 0, 'X'},
        {"format version", 4, 2},
        {"type kind", firstKind, TKIND_ALIAS},
    };
    for (const Case& c : cases) {
        std::vector<BYTE> bad = single;
        bad[c.offset] = c.value;
        EXPECT_EQ(TYPE_E_CANTLOADLIBRARY, Deserialize(bad.data(), bad.size(), out)) << c.what;
    }
    // The reader must end exactly at the last byte, so a single extra zero is refused as well.
    std::vector<BYTE> longer = bytes;
    longer.push_back(0);
    EXPECT_EQ(TYPE_E_CANTLOADLIBRARY, Deserialize(longer.data(), longer.size(), out));
}

// ---- ITypeLib and ITypeInfo ----------------------------------------------------------------

TEST(TypeLibObjects, LibraryListsItsTypesInOrderWithTheirKinds) {
    auto tl = Open(SyncLibrary());
    // The expected kinds differ from the table at index 1: ISync is entered as TKIND_INTERFACE,
    // but its TYPEFLAG_FDUAL makes the library report TKIND_DISPATCH. IClient and IPlain, which
    // are not dual, stay interfaces.
    const TYPEKIND kinds[] = {TKIND_ENUM,     TKIND_DISPATCH, TKIND_INTERFACE, TKIND_INTERFACE,
                              TKIND_DISPATCH, TKIND_COCLASS,  TKIND_MODULE};
    ASSERT_EQ(std::size(kinds), tl->GetTypeInfoCount());
    for (UINT i = 0; i < std::size(kinds); ++i) {
        TYPEKIND kind;
        ASSERT_EQ(S_OK, tl->GetTypeInfoType(i, &kind));
        EXPECT_EQ(kinds[i], kind) << i;
    }
    TYPEKIND kind;
    // There are seven types, so 7 is the first index past the end.
    EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND, tl->GetTypeInfoType(7, &kind));
    ITypeInfo* ti = nullptr;
    // IKItem is referred to by parameters but not described in this library, so the lookup fails
    // and the pointer stays null.
    EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND, tl->GetTypeInfoOfGuid(kIidItem, &ti));
    EXPECT_EQ(nullptr, ti);

    TLIBATTR* attr = nullptr;
    ASSERT_EQ(S_OK, tl->GetLibAttr(&attr));
    EXPECT_EQ(kLibId, attr->guid);
    EXPECT_EQ(1, attr->wMajorVerNum);
    EXPECT_EQ(0, attr->wMinorVerNum);
    EXPECT_EQ(SYS_WIN32, attr->syskind);
    // The structure was handed out by the library and has to go back through the same object; attr
    // must not be read after this.
    tl->ReleaseTLibAttr(attr);

    BSTR name = nullptr, doc = nullptr;
    // Index -1 asks about the library itself, while 0 and up ask about its types. Null is passed
    // for the results that are not wanted.
    ASSERT_EQ(S_OK, tl->GetDocumentation(-1, &name, &doc, nullptr, nullptr));
    EXPECT_EQ(L"SyncLib", Take(name));
    EXPECT_EQ(L"Sync 1.0 Type Library", Take(doc));
    // Take has already freed both strings, so the variables can be filled again without a leak.
    ASSERT_EQ(S_OK, tl->GetDocumentation(6, &name, &doc, nullptr, nullptr));
    EXPECT_EQ(L"SyncConstants", Take(name));
    EXPECT_EQ(L"Sync Constants", Take(doc));
}

TEST(TypeLibObjects, FuncDescGivesIdsKindsAndParameters) {
    auto tl = Open(SyncLibrary());
    auto ti = TypeInfoOf(tl.get(), kIidSync);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(S_OK, ti->GetTypeAttr(&attr));
    EXPECT_EQ(TKIND_DISPATCH, attr->typekind);
    EXPECT_EQ(4, attr->cFuncs);
    EXPECT_EQ(1, attr->cImplTypes);
    EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FDUAL);
    // The table covers inherited entries too: 7 from IDispatch, three of which are IUnknown's, and
    // 4 of ISync's own. That makes 11 pointers, or 88 bytes where a pointer takes 8.
    EXPECT_EQ((7 + 4) * sizeof(void*), attr->cbSizeVft);
    ti->ReleaseTypeAttr(attr);

    FUNCDESC* fd = nullptr;
    // The index counts the methods in table order from 0 and is not the member id: index 1 is
    // Merge, whose id is 2.
    ASSERT_EQ(S_OK, ti->GetFuncDesc(1, &fd));
    EXPECT_EQ(2, fd->memid);
    EXPECT_EQ(INVOKE_FUNC, fd->invkind);
    EXPECT_EQ(3, fd->cParams);
    // A parameter with a default value counts as optional. Here that is nFlags alone.
    EXPECT_EQ(1, fd->cParamsOpt);
    // Merge is the second method after the seven IDispatch entries, so its slot is 7 + 1 = 8,
    // given as a byte offset.
    EXPECT_EQ(8 * static_cast<SHORT>(sizeof(void*)), fd->oVft);
    // The table names no result for Merge; a method without one is described as returning HRESULT.
    EXPECT_EQ(VT_HRESULT, fd->elemdescFunc.tdesc.vt);
    const ELEMDESC* p = fd->lprgelemdescParam;
    // An interface parameter is described as a pointer to a user-defined type, so the reference to
    // IKItem sits one level down, in lptdesc.
    EXPECT_EQ(VT_PTR, p[0].tdesc.vt);
    EXPECT_EQ(VT_USERDEFINED, p[0].tdesc.lptdesc->vt);
    // piLeft has no flags in the table and is reported as an input.
    EXPECT_EQ(PARAMFLAG_FIN, p[0].paramdesc.wParamFlags);
    // Asserted because the next lines read the default value through this pointer.
    ASSERT_NE(nullptr, p[1].paramdesc.pparamdescex);
    EXPECT_EQ(VT_I4, p[1].paramdesc.pparamdescex->varDefaultValue.vt);
    EXPECT_EQ(7, p[1].paramdesc.pparamdescex->varDefaultValue.lVal);
    // Ptr(item) adds a level to the interface pointer, so two pointers come before the
    // user-defined type.
    EXPECT_EQ(VT_PTR, p[2].tdesc.vt);
    EXPECT_EQ(VT_PTR, p[2].tdesc.lptdesc->vt);
    EXPECT_EQ(VT_USERDEFINED, p[2].tdesc.lptdesc->lptdesc->vt);
    // ParamRetVal alone in the table yields both flags, as a return value is always an output as
    // well.
    EXPECT_EQ(PARAMFLAG_FOUT | PARAMFLAG_FRETVAL, p[2].paramdesc.wParamFlags);
    // Both parameters name IKItem, so they must share one reference handle, although it sits one
    // level deeper in the second.
    EXPECT_EQ(p[0].tdesc.lptdesc->hreftype, p[2].tdesc.lptdesc->lptdesc->hreftype);
    // The parameter array that p points into belongs to the description, so p is not used after
    // this.
    ti->ReleaseFuncDesc(fd);

    ASSERT_EQ(S_OK, ti->GetFuncDesc(2, &fd));
    EXPECT_EQ(INVOKE_PROPERTYPUT, fd->invkind);
    EXPECT_EQ(VT_BOOL, fd->lprgelemdescParam[0].tdesc.vt);
    ti->ReleaseFuncDesc(fd);
    // ISync has four methods, at indexes 0 to 3.
    EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND, ti->GetFuncDesc(4, &fd));

    auto client = TypeInfoOf(tl.get(), kIidClient);
    ASSERT_EQ(S_OK, client->GetFuncDesc(0, &fd));
    EXPECT_EQ(0x60010000, fd->memid);
    EXPECT_EQ(INVOKE_PROPERTYGET, fd->invkind);
    // IClient derives from IUnknown, whose three entries take slots 0 to 2, so its first method is
    // at slot 3.
    EXPECT_EQ(3 * static_cast<SHORT>(sizeof(void*)), fd->oVft);
    client->ReleaseFuncDesc(fd);
}

TEST(TypeLibObjects, ReferencesResolveToTheLibrarysOwnTypes) {
    auto tl = Open(SyncLibrary());
    auto coclass = TypeInfoOf(tl.get(), kClsidService);
    const struct {
        const wchar_t* name;
        INT flags;
    } impls[] = {{L"ISync", IMPLTYPEFLAG_FDEFAULT},
                 {L"ISink", IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}};
    for (UINT i = 0; i < std::size(impls); ++i) {
        INT flags = 0;
        ASSERT_EQ(S_OK, coclass->GetImplTypeFlags(i, &flags));
        EXPECT_EQ(impls[i].flags, flags);
        // A reference is resolved in two steps: the index of the implemented interface gives a
        // handle, and the handle gives the type info. Both steps go through the same type info
        // object.
        HREFTYPE ref = 0;
        ASSERT_EQ(S_OK, coclass->GetRefTypeOfImplType(i, &ref));
        ITypeInfo* target = nullptr;
        ASSERT_EQ(S_OK, coclass->GetRefTypeInfo(ref, &target));
        BSTR name = nullptr;
        // MEMBERID_NIL asks for the name of the type itself and not of one of its members.
        ASSERT_EQ(S_OK, target->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr));
        EXPECT_EQ(impls[i].name, Take(name));
        target->Release();
    }
    HREFTYPE ref;
    EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND, coclass->GetRefTypeOfImplType(2, &ref));

    // IKItem comes from an imported library that no module of this process provides.
    auto sync = TypeInfoOf(tl.get(), kIidSync);
    // The method can still be described while the import is out of reach: the parameter carries a
    // handle, and only resolving that handle fails.
    FUNCDESC* fd = nullptr;
    ASSERT_EQ(S_OK, sync->GetFuncDesc(0, &fd));
    ITypeInfo* target = nullptr;
    EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND,
              sync->GetRefTypeInfo(fd->lprgelemdescParam[0].tdesc.lptdesc->hreftype, &target));
    sync->ReleaseFuncDesc(fd);

    ITypeLib* containing = nullptr;
    // Starts at a value that no type has, so the check below shows that the call really wrote the
    // index.
    UINT index = 99;
    ASSERT_EQ(S_OK, coclass->GetContainingTypeLib(&containing, &index));
    // The very object that was opened must come back, not a second one over the same table. It
    // arrives with a reference of its own, which is released below.
    EXPECT_EQ(tl.get(), containing);
    EXPECT_EQ(5u, index);
    containing->Release();
}

TEST(TypeLibObjects, VarDescGivesEnumeratorsAndConstants) {
    auto tl = Open(SyncLibrary());
    // Addresses a constant by type index and member index. Rows with VT_I4 use number and rows
    // with VT_BSTR use text; the other field is just a filler.
    struct Case {
        UINT type;
        UINT index;
        VARTYPE vt;
        LONG number;
        const wchar_t* text;
        const wchar_t* name;
    } cases[] = {
        {0, 0, VT_I4, 1, nullptr, L"ESyncFlags_Async"},
        {0, 1, VT_I4, 32, nullptr, L"ESyncFlags_Batch"},
        {6, 0, VT_BSTR, 0, L"http://host.example/ns/sync", L"SYNC_NS"},
        {6, 1, VT_BSTR, 0, L"Type", L"SYNC_PROPERTY_TYPE"},
    };
    for (const Case& c : cases) {
        ITypeInfo* ti = nullptr;
        ASSERT_EQ(S_OK, tl->GetTypeInfo(c.type, &ti));
        VARDESC* vd = nullptr;
        ASSERT_EQ(S_OK, ti->GetVarDesc(c.index, &vd));
        EXPECT_EQ(VAR_CONST, vd->varkind);
        // Asserted because vt decides which member of the variant's union may be read next.
        ASSERT_EQ(c.vt, vd->lpvarValue->vt) << c.name;
        if (c.vt == VT_I4)
            EXPECT_EQ(c.number, vd->lpvarValue->lVal);
        else
            EXPECT_STREQ(c.text, vd->lpvarValue->bstrVal);
        BSTR name = nullptr;
        UINT n = 0;
        // The table gives these members no ids. The id reported by GetVarDesc must therefore be
        // one that GetNames of the same type accepts.
        ASSERT_EQ(S_OK, ti->GetNames(vd->memid, &name, 1, &n));
        EXPECT_EQ(1u, n);
        EXPECT_EQ(c.name, Take(name));
        ti->ReleaseVarDesc(vd);
        ti->Release();
    }
}

TEST(TypeLibObjects, GetNamesGivesTheMemberThenItsNamedParameters) {
    auto tl = Open(SyncLibrary());
    auto ti = TypeInfoOf(tl.get(), kIidSync);
    // Here max is the room offered to GetNames. With room for 2, Merge and its first parameter are
    // returned and the rest is left out, without an error.
    struct Case {
        MEMBERID id;
        UINT max;
        std::vector<std::wstring> names;
    } cases[] = {
        {2, 8, {L"Merge", L"piLeft", L"nFlags", L"ppiItem"}},
        {2, 2, {L"Merge", L"piLeft"}},
        {3, 8, {L"AllowReceive"}},  // the value of a property put has no name
    };
    for (const Case& c : cases) {
        // Must hold at least the largest max of the rows, which is 8.
        BSTR names[8] = {};
        UINT n = 0;
        ASSERT_EQ(S_OK, ti->GetNames(c.id, names, c.max, &n));
        std::vector<std::wstring> got;
        // The strings belong to the caller, so Take both copies and frees each one.
        for (UINT i = 0; i < n; ++i) got.push_back(Take(names[i]));
        EXPECT_EQ(c.names, got) << c.id;
    }
    BSTR name = nullptr;
    UINT n = 0;
    EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND, ti->GetNames(99, &name, 1, &n));
}

TEST(TypeLibObjects, IsNameFindsAnyNameAndReturnsItsSpelling) {
    auto tl = Open(SyncLibrary());
    // The rows ask for a type, a method, a parameter and an enumerator, each in the wrong case. An
    // unknown name must come back unchanged.
    struct Case {
        const wchar_t* asked;
        BOOL found;
        const wchar_t* spelling;
    } cases[] = {
        {L"isync", TRUE, L"ISync"},      {L"MERGE", TRUE, L"Merge"},
        {L"ppiitem", TRUE, L"ppiItem"},  {L"esyncflags_batch", TRUE, L"ESyncFlags_Batch"},
        {L"Unknown", FALSE, L"Unknown"},
    };
    for (const Case& c : cases) {
        wchar_t buf[64];
        // IsName writes the stored spelling over the name it was asked for, so it needs a writable
        // buffer and cannot be given the literal.
        std::wcscpy(buf, c.asked);
        // Neither TRUE nor FALSE, so a call that forgets to set the answer fails the comparison in
        // both kinds of row.
        BOOL found = -1;
        ASSERT_EQ(S_OK, tl->IsName(buf, 0, &found));
        EXPECT_EQ(c.found, found) << c.asked;
        EXPECT_STREQ(c.spelling, buf);
    }
}

// ---- Files and registration ---------------------------------------------------------------

class TypeLibFiles : public testsupport::PlatformTest {
protected:
    // Puts the bytes into the test's scratch folder and returns the path in wide form. The stream
    // is a temporary that closes at the end of its statement, so the file is complete before the
    // caller opens it.
    std::wstring WriteFile(const std::string& name, const std::vector<BYTE>& bytes) {
        std::string path = ScratchDir() + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return platform::FromUtf8(path);
    }
    std::wstring WriteLibrary(const std::string& name, const Library& lib) {
        return WriteFile(name, Serialize(lib));
    }
    // Reads a string value below HKEY_CLASSES_ROOT; a null name reads the key's default value.
    // Problems come back as marker text, so a failed comparison prints whether the key or the
    // value was missing. A value that is not REG_SZ or does not fit the buffer also counts as
    // missing.
    static std::wstring Value(const std::wstring& key, const wchar_t* name = nullptr) {
        HKEY h = nullptr;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
            return L"<no key>";
        wchar_t buf[512];
        DWORD size = sizeof buf, type = 0;
        LSTATUS st = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
        RegCloseKey(h);
        return st == ERROR_SUCCESS && type == REG_SZ ? std::wstring(buf) : L"<no value>";
    }
    static bool Exists(const std::wstring& key) {
        HKEY h = nullptr;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
            return false;
        RegCloseKey(h);
        return true;
    }
    // Gives the form used in registry key names, with braces. That is 38 characters and a
    // terminator, which fits the 40.
    static std::wstring Text(const GUID& g) {
        wchar_t buf[40];
        StringFromGUID2(g, buf, 40);
        return buf;
    }
    // Loads the file and registers it under that same path; a file that does not load returns its
    // error and leaves the registry alone. With a null helpDir the choice of help folder is left
    // to RegisterTypeLib.
    static HRESULT Register(const std::wstring& path, const wchar_t* helpDir = nullptr) {
        ITypeLib* tl = nullptr;
        HRESULT hr = LoadTypeLib(path.c_str(), &tl);
        if (FAILED(hr)) return hr;
        hr = RegisterTypeLib(tl, path.c_str(), helpDir);
        tl->Release();
        return hr;
    }
};

TEST_F(TypeLibFiles, LoadsAStandaloneFileInWindowsOrHostForm) {
    std::wstring path = WriteLibrary("sync.tlb", SyncLibrary());
    // The same path with each slash turned round, so /a/sync.tlb becomes \\a\\sync.tlb. Both
    // spellings must reach the one file.
    std::wstring windowsForm = path;
    for (wchar_t& c : windowsForm)
        if (c == L'/') c = L'\\';
    for (const std::wstring& p : {path, windowsForm}) {
        ITypeLib* tl = nullptr;
        ASSERT_EQ(S_OK, LoadTypeLib(p.c_str(), &tl));
        EXPECT_EQ(7u, tl->GetTypeInfoCount());
        tl->Release();
    }
}

TEST_F(TypeLibFiles, RefusesMissingAndForeignFiles) {
    std::vector<BYTE> truncated = Serialize(SyncLibrary());
    // The first half still begins like a good file, so it can only be refused while its contents
    // are being read.
    truncated.resize(truncated.size() / 2);
    // The list also creates the files as it is built. Its last entry asks for resource 1 inside
    // text.tlb, which the second entry has written by then.
    const std::wstring paths[] = {
        platform::FromUtf8(ScratchDir() + "/missing.tlb"),
        WriteFile("text.tlb", {'h', 'e', 'l', 'l', 'o'}), WriteFile("half.tlb", truncated),
        platform::FromUtf8(ScratchDir() + "/text.tlb\\1"),  // not a module
    };
    for (const std::wstring& p : paths) {
        // A pointer that is not null, to show that a failed load clears it and does not leave the
        // old value behind.
        ITypeLib* tl = reinterpret_cast<ITypeLib*>(1);
        EXPECT_EQ(TYPE_E_CANTLOADLIBRARY, LoadTypeLib(p.c_str(), &tl)) << platform::ToUtf8(p);
        EXPECT_EQ(nullptr, tl);
    }
}

TEST_F(TypeLibFiles, RegistersTheLibraryAndItsAutomationInterfaces) {
    std::wstring path = WriteLibrary("sync.tlb", SyncLibrary());
    ASSERT_EQ(S_OK, Register(path));
    const std::wstring lib = L"TypeLib\\" + Text(kLibId) + L"\\1.0";
    const std::wstring folder = path.substr(0, path.rfind(L'/'));
    EXPECT_EQ(L"Sync 1.0 Type Library", Value(lib));
    // Below the version come the locale, 0 for neutral, and the platform. The value is the path as
    // it was handed to RegisterTypeLib.
    EXPECT_EQ(path, Value(lib + L"\\0\\win32"));
    EXPECT_EQ(L"0", Value(lib + L"\\FLAGS"));
    // No help folder was given, so the folder of the library file is used.
    EXPECT_EQ(folder, Value(lib + L"\\HELPDIR"));

    // The dual ISync and the oleautomation IClient get the marshaler that works from the type
    // library, 00020424. The dispinterface ISink gets the IDispatch proxy, 00020420. IPlain has
    // neither flag, so no key is written for it.
    struct Case {
        IID iid;
        bool registered;
        const wchar_t* name;
        const wchar_t* proxy;
    } cases[] = {
        {kIidSync, true, L"ISync", L"{00020424-0000-0000-C000-000000000046}"},
        {kIidClient, true, L"IClient", L"{00020424-0000-0000-C000-000000000046}"},
        {kIidSink, true, L"ISink", L"{00020420-0000-0000-C000-000000000046}"},
        {kIidPlain, false, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const std::wstring key = L"Interface\\" + Text(c.iid);
        ASSERT_EQ(c.registered, Exists(key)) << platform::ToUtf8(key);
        if (!c.registered) continue;
        EXPECT_EQ(c.name, Value(key));
        EXPECT_EQ(c.proxy, Value(key + L"\\ProxyStubClsid32"));
        EXPECT_EQ(Text(kLibId), Value(key + L"\\TypeLib"));
        EXPECT_EQ(L"1.0", Value(key + L"\\TypeLib", L"Version"));
    }

    // Registering a second time replaces the values in place, so the given folder takes over from
    // the default one.
    ASSERT_EQ(S_OK, Register(path, L"/help/here"));
    EXPECT_EQ(L"/help/here", Value(lib + L"\\HELPDIR"));
}

TEST_F(TypeLibFiles, LoadRegTypeLibTakesTheHighestMinorVersionOfTheMajor) {
    struct Version {
        WORD major, minor;
        const char* file;
    } versions[] = {{1, 0, "v10.tlb"}, {1, 11, "v1b.tlb"}, {1, 2, "v12.tlb"}, {2, 0, "v20.tlb"}};
    // The four libraries share one id and thus one TypeLib key, and differ only in the version
    // subkey and the file.
    for (const Version& v : versions) {
        Library lib = SyncLibrary();
        lib.major = v.major;
        lib.minor = v.minor;
        ASSERT_EQ(S_OK, Register(WriteLibrary(v.file, lib)));
    }
    // Version numbers are written in hexadecimal in the key name, so minor version 11 is stored as
    // b.
    EXPECT_FALSE(Exists(L"TypeLib\\" + Text(kLibId) + L"\\1.11"));
    EXPECT_EQ(L"Sync 1.0 Type Library", Value(L"TypeLib\\" + Text(kLibId) + L"\\1.b"));

    // The major version must match exactly, while the minor is a lower limit. Asking for 1.5 gives
    // 1.11, the highest minor of major 1, and asking for 1.12 finds nothing high enough. Version
    // 1.11 must also win over 1.2, which needs the key text b read as the number 11.
    struct Case {
        WORD major, minor;
        HRESULT hr;
        WORD gotMinor;
    } cases[] = {
        {1, 0, S_OK, 11},  {1, 5, S_OK, 11},
        {1, 11, S_OK, 11}, {1, 12, TYPE_E_LIBNOTREGISTERED, 0},
        {2, 0, S_OK, 0},   {3, 0, TYPE_E_LIBNOTREGISTERED, 0},
    };
    for (const Case& c : cases) {
        ITypeLib* tl = nullptr;
        ASSERT_EQ(c.hr, LoadRegTypeLib(kLibId, c.major, c.minor, LOCALE_NEUTRAL, &tl))
            << c.major << "." << c.minor;
        if (FAILED(c.hr)) continue;
        TLIBATTR* attr = nullptr;
        ASSERT_EQ(S_OK, tl->GetLibAttr(&attr));
        EXPECT_EQ(c.major, attr->wMajorVerNum);
        EXPECT_EQ(c.gotMinor, attr->wMinorVerNum);
        tl->ReleaseTLibAttr(attr);
        tl->Release();
    }
    ITypeLib* tl = nullptr;
    // Registering a library does not register those it imports, so the id of Items.tlb stays
    // unknown.
    EXPECT_EQ(TYPE_E_LIBNOTREGISTERED, LoadRegTypeLib(kItemsLibId, 1, 0, 0, &tl));
}

TEST_F(TypeLibFiles, UnregisteringRemovesTheVersionThenTheLibraryKey) {
    Library second = SyncLibrary();
    second.minor = 1;
    ASSERT_EQ(S_OK, Register(WriteLibrary("v10.tlb", SyncLibrary())));
    ASSERT_EQ(S_OK, Register(WriteLibrary("v11.tlb", second)));
    const std::wstring libKey = L"TypeLib\\" + Text(kLibId);

    // Removes only the version named; the library key has to stay while 1.0 is still below it.
    ASSERT_EQ(S_OK, UnRegisterTypeLib(kLibId, 1, 1, 0, SYS_WIN32));
    EXPECT_FALSE(Exists(libKey + L"\\1.1"));
    EXPECT_TRUE(Exists(libKey + L"\\1.0"));
    ITypeLib* tl = nullptr;
    // Version 1.0 is still registered, but its minor version is below the 1 asked for, so it is no
    // substitute.
    EXPECT_EQ(TYPE_E_LIBNOTREGISTERED, LoadRegTypeLib(kLibId, 1, 1, 0, &tl));

    ASSERT_EQ(S_OK, UnRegisterTypeLib(kLibId, 1, 0, 0, SYS_WIN32));
    // With the last version gone, the key of the library goes too, along with the interface keys
    // that named it.
    EXPECT_FALSE(Exists(libKey));
    EXPECT_FALSE(Exists(L"Interface\\" + Text(kIidSync)));
    EXPECT_FALSE(Exists(L"Interface\\" + Text(kIidSink)));
    // Nothing is left to remove, and a repeated call reports that instead of succeeding quietly.
    EXPECT_EQ(TYPE_E_REGISTRYACCESS, UnRegisterTypeLib(kLibId, 1, 0, 0, SYS_WIN32));
}

TEST_F(TypeLibFiles, UnregisteringKeepsAnInterfaceAnotherLibraryNowOwns) {
    ASSERT_EQ(S_OK, Register(WriteLibrary("sync.tlb", SyncLibrary())));
    // Describes an interface with the same id as SyncLibrary's ISync. The dual flag matters: an
    // interface without it or the oleautomation flag would get no Interface key.
    Library other{.libid = kItemsLibId,
                  .name = L"Other",
                  .types = {{.kind = TKIND_INTERFACE,
                             .name = L"ISync",
                             .guid = kIidSync,
                             .flags = TYPEFLAG_FDUAL,
                             .impls = {BaseIDispatch}}}};
    // Must come second: it overwrites the TypeLib entry below the shared interface key, which
    // makes this library the owner.
    ASSERT_EQ(S_OK, Register(WriteLibrary("other.tlb", other)));

    ASSERT_EQ(S_OK, UnRegisterTypeLib(kLibId, 1, 0, 0, SYS_WIN32));
    // Removal has to compare the library id stored in each interface key. ISync now names the
    // other library and is kept, while IClient still names the one being removed and goes.
    EXPECT_EQ(Text(kItemsLibId), Value(L"Interface\\" + Text(kIidSync) + L"\\TypeLib"));
    EXPECT_FALSE(Exists(L"Interface\\" + Text(kIidClient)));
}

// ---- A module's own type library ----------------------------------------------------------

namespace modules {

constexpr GUID kTlbTestLibId = MakeGUID("7C2B9E40-1D3A-4B5C-8E6F-0A1B2C3D4E01");
// A shared library from the build folder that carries a type library as a resource, so the tests
// below need it to be built first.
const std::wstring kModule = platform::FromUtf8(CORVANE_BUILD_LIB_DIR "/libtlbtest.so");

std::wstring LibraryName(ITypeLib* tl) {
    BSTR name = nullptr;
    EXPECT_EQ(S_OK, tl->GetDocumentation(-1, &name, nullptr, nullptr, nullptr));
    return Take(name);
}

// Adds nothing to the fixture; it gives the tests that depend on the built module a suite name of
// their own.
class TypeLibModule : public TypeLibFiles {};

TEST_F(TypeLibModule, BuildWritesTheTableAsAStandaloneFile) {
    ITypeLib* tl = nullptr;
    // The build must have placed this file next to the module. It is opened directly, without
    // loading the module's code.
    ASSERT_EQ(S_OK,
              LoadTypeLib(platform::FromUtf8(CORVANE_BUILD_LIB_DIR "/tlbtest.tlb").c_str(), &tl));
    EXPECT_EQ(L"TlbTestLib", LibraryName(tl));
    EXPECT_EQ(2u, tl->GetTypeInfoCount());
    tl->Release();
}

TEST_F(TypeLibModule, LoadsTheModulesTypeLibResource) {
    // A number after the path, behind either kind of slash, picks a resource of the module. No
    // number gives the same library as 1, and 2 names a resource that the module does not have.
    struct Case {
        std::wstring path;
        HRESULT hr;
    } cases[] = {
        {kModule, S_OK},
        {kModule + L"\\1", S_OK},
        {kModule + L"/1", S_OK},
        {kModule + L"\\2", TYPE_E_CANTLOADLIBRARY},
    };
    for (const Case& c : cases) {
        ITypeLib* tl = nullptr;
        ASSERT_EQ(c.hr, LoadTypeLib(c.path.c_str(), &tl)) << platform::ToUtf8(c.path);
        // The refused row leaves the pointer null, so there is nothing to name or release.
        if (tl) {
            EXPECT_EQ(L"TlbTestLib", LibraryName(tl));
            tl->Release();
        }
    }
}

TEST_F(TypeLibModule, ModuleHookRegistersTheTypeLibUnderTheModulesPath) {
    HMODULE module = LoadLibraryW(kModule.c_str());
    ASSERT_NE(nullptr, module);
    wchar_t path[1024];
    // The expected values are built from the path the loader reports, because its spelling may
    // differ from the one passed to LoadLibraryW.
    ASSERT_NE(0u, GetModuleFileNameW(module, path, 1024));
    const std::wstring version = L"TypeLib\\" + Text(kTlbTestLibId) + L"\\1.0";

    ASSERT_EQ(S_OK, platform::atl::RegisterModuleTypeLib(module));
    EXPECT_EQ(path, Value(version + L"\\0\\win32"));
    // Cuts the path at its last separator of either kind, which gives the folder in the spelling
    // that the loader used.
    EXPECT_EQ(std::wstring(path).substr(0, std::wstring(path).find_last_of(L"\\/")),
              Value(version + L"\\HELPDIR"));
    ITypeLib* tl = nullptr;
    // Follows the registered path back. It names the module and not a separate file, so the
    // library has to be read from the module's resource.
    ASSERT_EQ(S_OK, LoadRegTypeLib(kTlbTestLibId, 1, 0, 0, &tl));
    EXPECT_EQ(L"TlbTestLib", LibraryName(tl));
    tl->Release();

    // Called while the module is still loaded, because the hook works from the module handle.
    ASSERT_EQ(S_OK, platform::atl::UnregisterModuleTypeLib(module));
    EXPECT_FALSE(Exists(L"TypeLib\\" + Text(kTlbTestLibId)));
    FreeLibrary(module);
}

}  // namespace modules
}  // namespace
