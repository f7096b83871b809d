// The data store: the PC-side item store. Its records are items (KItemsLib.h), filed
// under schema types, each stored under its GUID. The synchronization service keeps the
// PC items, their links and its sync table in it; the transfers and the transcoding
// server open stores of their own.
//
// Made by class id (CLSID_KDataStore) and opened before use; free-threaded. Every method
// returns an HRESULT; a failure sets COM error information (codes: KDataStoreErrors.h).
//
// Queries name a selector and a filter:
// - selector: a bare schema type ("Link"), a schema type and "*" (the records with all
//   their properties, "Item*"), or a schema type, a point and one property name (the
//   records that have it, "Item.LastModifiedDate");
// - filter: comparisons of properties, named as schema type, a point and property name
//   without namespace, with values in double quotes: "=", "!=", "LIKE", "ISNULL" after
//   the property, joined with AND and OR, grouped with parentheses;
//   e.g. Link.FromGUID="{...}" AND (Link.Relation!= "transcoded" OR Link.Relation ISNULL);
// - order: missing, or ORDER BY <type>.<property> DESC.
// Every value put between the quotes must go through the escaping helper of
// KDataStoreFilterEscape.h, so that it stays one literal whatever it holds.
#pragma once

#include "KDataStoreErrors.h"
#include "KDataStoreFilterEscape.h"
#include "KItemsLib.h"
#include "platform/Automation.h"
#include "platform/ComBase.h"

inline constexpr GUID LIBID_KDataStoreLib = MakeGUID("A2FB447F-B024-45F3-8D6F-CF3EA7056885");

// A data-store object, to be opened with IKDataStore::Open.
inline constexpr CLSID CLSID_KDataStore = MakeGUID("B09A893A-ECB0-4555-B12B-B8FBFC797FD7");

struct IKDataStoreInfo;
struct IKDataStoreSchema;
struct IKDataStoreTransaction;

// One store: records in, records out.
struct IKDataStore : IDispatch {
    // vPath missing: the default store (in the platform folder); a folder path (VT_BSTR,
    // not empty): the store in that folder, created when absent. vMode, vOptions: missing.
    // Opening again moves the object to that store.
    STDMETHOD(Open)(VARIANT vPath, VARIANT vMode, VARIANT vOptions) PURE;
    // Stores the item under its GUID (giving it one when it has none, written onto
    // piItem too) and returns the stored record as a new item (ppiStored may be null).
    // vFlags: missing or a 32-bit integer; no bit has a meaning for Add.
    STDMETHOD(Add)(IKItem* piItem, VARIANT vFlags, IKItem** ppiStored) PURE;
    // The stored record with the item's GUID takes the item's properties; with flag bit 1
    // set the stored properties the item does not carry stay (the system sets it on every
    // update it makes). Other bits have no meaning.
    STDMETHOD(Update)(IKItem* piItem, VARIANT vFlags, IKItem** ppiStored) PURE;
    // punkItems: one item, or an enumeration whose every element is deleted (an empty
    // one is harmless).
    STDMETHOD(Delete)(IUnknown* punkItems) PURE;
    // The matching records; an empty enumeration, never null, when none matches.
    // vFilter: VT_BSTR. vOrder: missing or VT_BSTR.
    STDMETHOD(Query)
    (BSTR bstrSelector, VARIANT vFilter, VARIANT vOrder, IKEnum** ppiResult) PURE;
    STDMETHOD(get_Info)(IKDataStoreInfo** ppiInfo) PURE;
    STDMETHOD(get_Schema)(IKDataStoreSchema** ppiSchema) PURE;
    // The store's one transaction, fetched again before each use.
    STDMETHOD(get_Transaction)(IKDataStoreTransaction** ppiTransaction) PURE;
};
CORVANE_DEFINE_IID(IKDataStore, "03EA23FF-0B23-4B32-AC04-661AC7BB8549");

// What the store is, and the schema types it knows.
struct IKDataStoreInfo : IDispatch {
    // The store's file path.
    STDMETHOD(get_Path)(BSTR* pVal) PURE;
    // Registers the schema types of an XML schema text; registering again succeeds.
    STDMETHOD(AddSchema)(BSTR bstrSchemaXml) PURE;
    // The store's identity text, stable across openings.
    STDMETHOD(get_ID)(BSTR* pVal) PURE;
};
CORVANE_DEFINE_IID(IKDataStoreInfo, "1EAA38EA-9CC2-49B5-80B8-7728C4295EBB");

// The store's schema: which schema type an item counts as.
struct IKDataStoreSchema : IDispatch {
    // Also for an item without a schema type (judged by the properties it carries) and
    // for kinds of a type (an Album is an Item).
    STDMETHOD(IsOfType)(IKItem* piItem, BSTR bstrSchemaType, VARIANT_BOOL* pbRetVal) PURE;
};
CORVANE_DEFINE_IID(IKDataStoreSchema, "46417291-882C-4A32-BF60-4DA622C8E4BC");

// The store's one transaction: End without Commit discards the writes since Begin;
// End after Commit keeps them.
struct IKDataStoreTransaction : IDispatch {
    STDMETHOD(Begin)() PURE;
    STDMETHOD(Commit)() PURE;
    STDMETHOD(End)() PURE;
};
CORVANE_DEFINE_IID(IKDataStoreTransaction, "05FE25C6-468D-4661-B18D-8A2E53690C45");
