// The type library of the data store ("KDataStore.tlb", KDataStoreLib 1.0): the four dual
// interfaces with their dispatch ids and the class; items and enumerations are the item
// library's types. The bindings serve IDispatch for the module's objects.
#include "KDataStoreLib.h"
#include "platform/TypeLib.h"

namespace {

using namespace platform::typelib;


// The imported item interface as a parameter type, already a pointer: Add, Update and IsOfType
// take it as it stands, while the ppiStored results wrap it once more in Ptr, which makes them
// IKItem**.
Type ItemPtr() {
    return InterfacePtr(L"IKItem", IID_IKItem);
}

// A read-only property: its one [out, retval] parameter of the given type.
Method Get(const wchar_t* name, DISPID id, Type result, Invoker invoke) {
    // The pointer level of the result is added here, so callers pass the bare value type: VT_BSTR
    // for Path becomes a BSTR*, and the interface pointer for Info becomes an IKDataStoreInfo**.
    // Passing a type already wrapped in Ptr would describe one level too many.
    return PropertyGet(name, id, {{L"pVal", Ptr(std::move(result)), ParamRetVal}}, invoke);
}

// Describes one interface derived from IDispatch. The help text is made from the name, so
// IKDataStore gets "IKDataStore Interface". Dispatch ids need to be unique only within one
// interface: 1 is Open, Path, IsOfType and Begin in turn. Late-bound clients may keep the ids, so
// a released number must stay with its method.
TypeDef Dual(const wchar_t* name, const IID& iid, std::vector<Method> methods) {
    return {.kind = TKIND_INTERFACE,
            .name = name,
            .guid = iid,
            .help = std::wstring(name) + L" Interface",
            .flags = DualFlags,
            .impls = {BaseIDispatch},
            .methods = std::move(methods)};
}

// Builds the whole description on the first call and returns the same object from then on;
// initialization of a local static is thread-safe.
const Library& KDataStoreLib() {
    // Each entry pairs a name, an id and a parameter list with the C++ method given to Bind, so a
    // changed signature has to be changed here too. Optional parameters follow the required ones,
    // with only the return value after them. IKItem and IKEnum are used but not defined here,
    // hence the import. The class lists IKDataStore alone; the other three interfaces are reached
    // through its properties 6 to 8.
    static const Library lib{
        .libid = LIBID_KDataStoreLib,
        .name = L"KDataStoreLib",
        .help = L"KDataStore 1.0 Type Library",
        .imports = {{.file = L"KItems.tlb", .libid = LIBID_KItemsLib, .major = 1, .minor = 0}},
        .types = {
            Dual(L"IKDataStore", IID_IKDataStore,
                 {Call(L"Open", 1,
                       {{L"vPath", VT_VARIANT, ParamOptional},
                        {L"vMode", VT_VARIANT, ParamOptional},
                        {L"vOptions", VT_VARIANT, ParamOptional}},
                       Bind<&IKDataStore::Open>()),
                  Call(L"Add", 2,
                       {{L"piItem", ItemPtr()},
                        {L"vFlags", VT_VARIANT, ParamOptional},
                        {L"ppiStored", Ptr(ItemPtr()), ParamRetVal}},
                       Bind<&IKDataStore::Add>()),
                  Call(L"Update", 3,
                       {{L"piItem", ItemPtr()},
                        {L"vFlags", VT_VARIANT, ParamOptional},
                        {L"ppiStored", Ptr(ItemPtr()), ParamRetVal}},
                       Bind<&IKDataStore::Update>()),
                  Call(L"Delete", 4, {{L"punkItems", VT_UNKNOWN}}, Bind<&IKDataStore::Delete>()),
                  Call(L"Query", 5,
                       {{L"bstrSelector", VT_BSTR},
                        {L"vFilter", VT_VARIANT, ParamOptional},
                        {L"vOrder", VT_VARIANT, ParamOptional},
                        {L"ppiResult", Ptr(InterfacePtr(L"IKEnum", IID_IKEnum)), ParamRetVal}},
                       Bind<&IKDataStore::Query>()),
                  Get(L"Info", 6, InterfacePtr(L"IKDataStoreInfo", IID_IKDataStoreInfo),
                      Bind<&IKDataStore::get_Info>()),
                  Get(L"Schema", 7, InterfacePtr(L"IKDataStoreSchema", IID_IKDataStoreSchema),
                      Bind<&IKDataStore::get_Schema>()),
                  Get(L"Transaction", 8,
                      InterfacePtr(L"IKDataStoreTransaction", IID_IKDataStoreTransaction),
                      Bind<&IKDataStore::get_Transaction>())}),
            Dual(L"IKDataStoreInfo", IID_IKDataStoreInfo,
                 {Get(L"Path", 1, VT_BSTR, Bind<&IKDataStoreInfo::get_Path>()),
                  Call(L"AddSchema", 2, {{L"bstrSchemaXml", VT_BSTR}},
                       Bind<&IKDataStoreInfo::AddSchema>()),
                  Get(L"ID", 3, VT_BSTR, Bind<&IKDataStoreInfo::get_ID>())}),
            Dual(L"IKDataStoreSchema", IID_IKDataStoreSchema,
                 {Call(L"IsOfType", 1,
                       {{L"piItem", ItemPtr()},
                        {L"bstrSchemaType", VT_BSTR},
                        {L"pbRetVal", Ptr(VT_BOOL), ParamRetVal}},
                       Bind<&IKDataStoreSchema::IsOfType>())}),
            Dual(L"IKDataStoreTransaction", IID_IKDataStoreTransaction,
                 {Call(L"Begin", 1, {}, Bind<&IKDataStoreTransaction::Begin>()),
                  Call(L"Commit", 2, {}, Bind<&IKDataStoreTransaction::Commit>()),
                  Call(L"End", 3, {}, Bind<&IKDataStoreTransaction::End>())}),
            {.kind = TKIND_COCLASS,
             .name = L"KDataStore",
             .guid = CLSID_KDataStore,
             .help = L"KDataStore Class",
             .flags = TYPEFLAG_FCANCREATE,
             .impls = {{L"IKDataStore", IID_IKDataStore, IMPLTYPEFLAG_FDEFAULT}}},
        }};
    return lib;
}

// Constructed during the module's static initialization, which also makes the first call above.
// The library is therefore complete before this object and is destroyed after it, so the reference
// passed here stays valid for the object's whole life.
const LibraryRegistration g_registration(KDataStoreLib());

}  // namespace
