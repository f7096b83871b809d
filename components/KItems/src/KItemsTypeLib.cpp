// The type library of the item library ("KItems.tlb", KItemsLib 1.0): the five dual
// interfaces with their dispatch ids and the two classes. The bindings serve IDispatch
// for the module's objects.
#include "KItemsLib.h"
#include "platform/TypeLib.h"

namespace {

using namespace platform::typelib;


// Dispatch ids of the members; IKSerializable's lies apart from those of the
// interfaces derived from it.
enum : DISPID {
    // IKItem and IKEnum both derive from IKSerializable, so Dump shares one id space with the
    // members of each. IKItem uses 1 to 5, IKEnum uses DISPID_VALUE (0) and 1 to 7; a Dump
    // numbered 1 would clash with GUID in the one and Add in the other. New members of either
    // interface must stay clear of 100.
    kDumpId = 100,
};

// Describes IKItem* itself. An out parameter needs one more level, so Clone and Find write
// Ptr(ItemPtr()) for their IKItem**. The name and IID must match those of the IKItem entry in the
// table below.
Type ItemPtr() {
    return InterfacePtr(L"IKItem", IID_IKItem);
}
// Used at both levels: Append takes an IKEnum* and names EnumPtr() directly, while FindAll returns
// one through an IKEnum** and wraps it in Ptr.
Type EnumPtr() {
    return InterfacePtr(L"IKEnum", IID_IKEnum);
}
// Needed by the Properties getter of IKItem, whose entry stands before that of IKProperties in the
// table; the reference goes by name and IID, not by position.
Type PropertiesPtr() {
    return InterfacePtr(L"IKProperties", IID_IKProperties);
}

// This and kNamespace are shared by the members that address a property, so the argument names
// stay the same across IKProperties and IKEnum. Neither is marked optional: a caller has to pass
// both, even for an empty namespace. They must stay above g_registration, whose initialiser builds
// the table that copies them.
const Param kName{L"bstrName", VT_BSTR};
const Param kNamespace{L"bstrNamespace", VT_BSTR};

// Builds the description that ties each member's name and dispatch id to its C++ method through
// Bind. The parameters of an entry must follow the order and types of the bound method, with the
// ParamRetVal one last. A getter and its setter share one id, as with GUID at 1, and are told
// apart by the kind of call. DISPID_VALUE makes Property, Value and Item the default members of
// their interfaces, and DISPID_NEWENUM is the id that For Each looks for. Clients may have the ids
// compiled in, so existing numbers must not be changed or reused.
const Library& KItemsLib() {
    // A function-local static is built once, on the first call, and the language makes concurrent
    // first calls wait for it. Inherited members are not repeated: IKItem and IKEnum name
    // IKSerializable in impls, and Dump is described only there. Fields left out of an entry keep
    // their defaults, so a designated initialiser has to follow the declared order of the fields.
    static const Library lib{
        .libid = LIBID_KItemsLib,
        .name = L"KItemsLib",
        .help = L"KItems 1.0 Type Library",
        .types = {
            {.kind = TKIND_INTERFACE,
             .name = L"IKSerializable",
             .guid = IID_IKSerializable,
             .help = L"IKSerializable Interface",
             .flags = DualFlags,
             .impls = {BaseIDispatch},
             .methods = {Call(L"Dump", kDumpId,
                              {{L"vOptions", VT_VARIANT, ParamOptional},
                               {L"pbstrText", Ptr(VT_BSTR), ParamRetVal}},
                              Bind<&IKSerializable::Dump>())}},
            {.kind = TKIND_INTERFACE,
             .name = L"IKItem",
             .guid = IID_IKItem,
             .help = L"IKItem Interface",
             .flags = DualFlags,
             .impls = {{L"IKSerializable", IID_IKSerializable}},
             .methods =
                 {PropertyGet(L"GUID", 1, {{L"pVal", Ptr(VT_BSTR), ParamRetVal}},
                      Bind<&IKItem::get_GUID>()),
                  PropertyPut(L"GUID", 1, {{L"newVal", VT_BSTR}}, Bind<&IKItem::put_GUID>()),
                  PropertyGet(L"SchemaType", 2, {{L"pVal", Ptr(VT_BSTR), ParamRetVal}},
                      Bind<&IKItem::get_SchemaType>()),
                  PropertyPut(L"SchemaType", 2, {{L"newVal", VT_BSTR}}, Bind<&IKItem::put_SchemaType>()),
                  PropertyGet(L"Properties", 3, {{L"ppiProperties", Ptr(PropertiesPtr()), ParamRetVal}},
                      Bind<&IKItem::get_Properties>()),
                  Call(L"Clone", 4,
                       {{L"vOptions", VT_VARIANT, ParamOptional},
                        {L"ppiClone", Ptr(ItemPtr()), ParamRetVal}},
                       Bind<&IKItem::Clone>()),
                  PropertyGet(L"Modified", 5, {{L"pVal", Ptr(VT_BOOL), ParamRetVal}},
                      Bind<&IKItem::get_Modified>()),
                  PropertyPut(L"Modified", 5, {{L"newVal", VT_BOOL}}, Bind<&IKItem::put_Modified>())}},
            {.kind = TKIND_INTERFACE,
             .name = L"IKProperties",
             .guid = IID_IKProperties,
             .help = L"IKProperties Interface",
             .flags = DualFlags,
             .impls = {BaseIDispatch},
             .methods = {PropertyGet(L"Property", DISPID_VALUE,
                             {kName, kNamespace, {L"pVal", Ptr(VT_VARIANT), ParamRetVal}},
                             Bind<&IKProperties::get_Property>()),
                         PropertyPut(L"Property", DISPID_VALUE,
                             {kName, kNamespace, {L"newVal", VT_VARIANT}},
                             Bind<&IKProperties::put_Property>()),
                         PropertyGet(L"_NewEnum", DISPID_NEWENUM,
                             {{L"ppunkEnum", Ptr(VT_UNKNOWN), ParamRetVal}},
                             Bind<&IKProperties::get__NewEnum>()),
                         PropertyGet(L"Count", 1, {{L"pVal", Ptr(VT_I4), ParamRetVal}},
                             Bind<&IKProperties::get_Count>()),
                         Call(L"Add", 2, {{L"vValue", VT_VARIANT}, kName, kNamespace},
                              Bind<&IKProperties::Add>()),
                         Call(L"Remove", 3, {kName, kNamespace}, Bind<&IKProperties::Remove>()),
                         Call(L"Clear", 4, {}, Bind<&IKProperties::Clear>()),
                         Call(L"HasProperty", 5,
                              {kName, kNamespace, {L"pbRetVal", Ptr(VT_BOOL), ParamRetVal}},
                              Bind<&IKProperties::HasProperty>())}},
            {.kind = TKIND_INTERFACE,
             .name = L"IKProperty",
             .guid = IID_IKProperty,
             .help = L"IKProperty Interface",
             .flags = DualFlags,
             .impls = {BaseIDispatch},
             .methods = {PropertyGet(L"Name", 1, {{L"pVal", Ptr(VT_BSTR), ParamRetVal}},
                             Bind<&IKProperty::get_Name>()),
                         PropertyGet(L"Value", DISPID_VALUE, {{L"pVal", Ptr(VT_VARIANT), ParamRetVal}},
                             Bind<&IKProperty::get_Value>()),
                         PropertyGet(L"Namespace", 2, {{L"pVal", Ptr(VT_BSTR), ParamRetVal}},
                             Bind<&IKProperty::get_Namespace>())}},
            {.kind = TKIND_INTERFACE,
             .name = L"IKEnum",
             .guid = IID_IKEnum,
             .help = L"IKEnum Interface",
             .flags = DualFlags,
             .impls = {{L"IKSerializable", IID_IKSerializable}},
             .methods = {PropertyGet(L"Item", DISPID_VALUE,
                             {{L"vIndex", VT_VARIANT}, {L"pVal", Ptr(VT_VARIANT), ParamRetVal}},
                             Bind<&IKEnum::get_Item>()),
                         PropertyPut(L"Item", DISPID_VALUE,
                             {{L"vIndex", VT_VARIANT}, {L"newVal", VT_VARIANT}},
                             Bind<&IKEnum::put_Item>()),
                         Call(L"Add", 1,
                              {{L"vItem", VT_VARIANT}, {L"vKey", VT_VARIANT, ParamOptional}},
                              Bind<&IKEnum::Add>()),
                         Call(L"Remove", 2, {{L"vIndex", VT_VARIANT}}, Bind<&IKEnum::Remove>()),
                         PropertyGet(L"Count", 3, {{L"pVal", Ptr(VT_I4), ParamRetVal}},
                             Bind<&IKEnum::get_Count>()),
                         Call(L"Clear", 4, {}, Bind<&IKEnum::Clear>()),
                         Call(L"Append", 5, {{L"piOther", EnumPtr()}}, Bind<&IKEnum::Append>()),
                         Call(L"Find", 6,
                              {kName,
                               kNamespace,
                               {L"vValue", VT_VARIANT},
                               {L"ppiItem", Ptr(ItemPtr()), ParamRetVal}},
                              Bind<&IKEnum::Find>()),
                         Call(L"FindAll", 7,
                              {kName,
                               kNamespace,
                               {L"vValue", VT_VARIANT},
                               {L"ppiItems", Ptr(EnumPtr()), ParamRetVal}},
                              Bind<&IKEnum::FindAll>())}},
            {.kind = TKIND_COCLASS,
             .name = L"KItem",
             .guid = CLSID_KItem,
             .help = L"KItem Class",
             .flags = TYPEFLAG_FCANCREATE,
             .impls = {{L"IKItem", IID_IKItem, IMPLTYPEFLAG_FDEFAULT}}},
            {.kind = TKIND_COCLASS,
             .name = L"KEnum",
             .guid = CLSID_KEnum,
             .help = L"KEnum Class",
             .flags = TYPEFLAG_FCANCREATE,
             .impls = {{L"IKEnum", IID_IKEnum, IMPLTYPEFLAG_FDEFAULT}}},
        }};
    // The reference stays valid until the module's statics are destroyed, so callers need not copy
    // the table.
    return lib;
}

// Its initialiser makes the first call of KItemsLib() as the module's statics are set up, so the
// table is built at load time. Within one source file statics are initialised from top to bottom,
// which is why this stands last, after the parameters the table uses.
const LibraryRegistration g_registration(KItemsLib());

}  // namespace
