// The item library: items and item enumerations, the currency of the whole platform.
// An item is a property bag (each property addressed by name and namespace, name first)
// with an identity (its GUID text) and a schema type; an enumeration is an ordered list
// of items, indexed from 0, whose entries may also carry a string key. Events,
// configurations, data-store records and what a transfer carries are all items.
//
// Called by the synchronization service and by every other component. Objects are made
// by class id (CLSID_KItem, CLSID_KEnum), are free-threaded and may be shared between
// threads. Every method returns an HRESULT; a failure sets COM error information.
// Objects held in VARIANTs are VT_UNKNOWN; an argument left out is the missing VARIANT
// (VT_ERROR, DISP_E_PARAMNOTFOUND).
#pragma once

#include "platform/Automation.h"
#include "platform/ComBase.h"

inline constexpr GUID LIBID_KItemsLib = MakeGUID("60022071-F4AD-40B1-86A9-23968A931C95");

// A new, empty item that already has a GUID of its own (lower-case text in braces, the
// only property it starts with). ProgID "KItems.KItem".
inline constexpr CLSID CLSID_KItem = MakeGUID("306DF7C9-09CE-428A-8926-A5CB61F7DE13");
// A new, empty enumeration. ProgID "KItems.KEnum".
inline constexpr CLSID CLSID_KEnum = MakeGUID("3C49D121-922D-4EC9-B558-96E9117937CB");

struct IKItem;
struct IKEnum;
struct IKProperties;
struct IKProperty;

// Readable text of an object, for traces; the base of IKItem and IKEnum.
struct IKSerializable : IDispatch {
    // vOptions: missing for the default form.
    STDMETHOD(Dump)(VARIANT vOptions, BSTR* pbstrText) PURE;
};
CORVANE_DEFINE_IID(IKSerializable, "4B274C7B-ADB5-49F5-B2B7-659F86EE8A9E");

// One item: identity, schema type and its live property collection.
struct IKItem : IKSerializable {
    // The identity text; the same value as METADATA_NS "GUID" (empty when that property
    // is absent, its text when it is not a string).
    STDMETHOD(get_GUID)(BSTR* pVal) PURE;
    STDMETHOD(put_GUID)(BSTR newVal) PURE;
    // Empty until set, or until the data store files the item under a type.
    STDMETHOD(get_SchemaType)(BSTR* pVal) PURE;
    STDMETHOD(put_SchemaType)(BSTR newVal) PURE;
    // The item's own collection: changes made through it are changes of the item.
    STDMETHOD(get_Properties)(IKProperties** ppiProperties) PURE;
    // An independent copy with the same GUID, schema type, properties and modified mark:
    // values are copied deeply (strings, arrays), objects in them are shared. vOptions:
    // missing.
    STDMETHOD(Clone)(VARIANT vOptions, IKItem** ppiClone) PURE;
    // A mark kept for the callers: false on a new item, never set by the library itself.
    STDMETHOD(get_Modified)(VARIANT_BOOL* pVal) PURE;
    STDMETHOD(put_Modified)(VARIANT_BOOL newVal) PURE;
};
CORVANE_DEFINE_IID(IKItem, "A039DC08-4058-41FA-A6AA-8D70AB5ADF16");

// The properties of one item, keyed by the pair (name, namespace), both compared exactly,
// in the order each was first added.
struct IKProperties : IDispatch {
    // A get of an absent property succeeds with VT_EMPTY; test with HasProperty first
    // where absence matters.
    STDMETHOD(get_Property)(BSTR bstrName, BSTR bstrNamespace, VARIANT* pVal) PURE;
    // Adds the property or replaces its value; an object value keeps its own reference.
    STDMETHOD(put_Property)(BSTR bstrName, BSTR bstrNamespace, VARIANT newVal) PURE;
    // An IEnumVARIANT whose elements hold IKProperty objects (VT_UNKNOWN): a snapshot of
    // the moment it is made.
    STDMETHOD(get__NewEnum)(IUnknown** ppunkEnum) PURE;
    STDMETHOD(get_Count)(LONG* pVal) PURE;
    // As put_Property, value first.
    STDMETHOD(Add)(VARIANT vValue, BSTR bstrName, BSTR bstrNamespace) PURE;
    // Removing an absent property succeeds and changes nothing.
    STDMETHOD(Remove)(BSTR bstrName, BSTR bstrNamespace) PURE;
    // Removes every property, the GUID too; the item stays the same object.
    STDMETHOD(Clear)() PURE;
    // Never fails for an absent property.
    STDMETHOD(HasProperty)(BSTR bstrName, BSTR bstrNamespace, VARIANT_BOOL* pbRetVal) PURE;
};
CORVANE_DEFINE_IID(IKProperties, "EBE5D1F4-805D-4190-8BBB-2567EB4AC27C");

// One property, as the property enumerator hands it out.
struct IKProperty : IDispatch {
    STDMETHOD(get_Name)(BSTR* pVal) PURE;
    STDMETHOD(get_Value)(VARIANT* pVal) PURE;
    STDMETHOD(get_Namespace)(BSTR* pVal) PURE;
};
CORVANE_DEFINE_IID(IKProperty, "87E79537-8921-4196-9BB4-1DCE0F8DF808");

// An ordered list of items, indexed from 0, optionally keyed by a string.
struct IKEnum : IKSerializable {
    // vIndex: an integer VARIANT (VT_INT as the callers pass it, any integer type does) or
    // a BSTR key (compared exactly). The element comes as VT_UNKNOWN; an index outside 0
    // to count - 1 or an absent key fails with DISP_E_BADINDEX.
    STDMETHOD(get_Item)(VARIANT vIndex, VARIANT* pVal) PURE;
    // Replaces the element at that index or key; the key stays with its place.
    STDMETHOD(put_Item)(VARIANT vIndex, VARIANT newVal) PURE;
    // Appends vItem (VT_UNKNOWN) at the end. vKey: missing, or a BSTR; one entry per key:
    // with a key already present, vItem replaces that entry in place. The same object may
    // be added more than once.
    STDMETHOD(Add)(VARIANT vItem, VARIANT vKey) PURE;
    // vIndex as for get_Item; an absent key succeeds and changes nothing.
    STDMETHOD(Remove)(VARIANT vIndex) PURE;
    STDMETHOD(get_Count)(LONG* pVal) PURE;
    STDMETHOD(Clear)() PURE;
    // Appends every element of the other enumeration, in its order, without their keys.
    STDMETHOD(Append)(IKEnum* piOther) PURE;
    // The first element whose property (name, namespace) equals vValue, or null (S_OK).
    // Equal: strings exactly, or as GUIDs when both are GUID text (case and braces
    // ignored); numbers of any integer or floating-point type by value; objects by
    // identity; booleans and dates with their own kind only. An absent property never
    // matches; elements that are no items are passed over. METADATA_NS "GUID" with a
    // string value is a hash lookup, not a scan.
    STDMETHOD(Find)(BSTR bstrName, BSTR bstrNamespace, VARIANT vValue, IKItem** ppiItem) PURE;
    // A new enumeration of every such element, empty when none.
    STDMETHOD(FindAll)
    (BSTR bstrName, BSTR bstrNamespace, VARIANT vValue, IKEnum** ppiItems) PURE;
};
CORVANE_DEFINE_IID(IKEnum, "34EB9D8D-F27A-4794-B281-C3B306A40887");
