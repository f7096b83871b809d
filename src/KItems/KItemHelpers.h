// CKItemHelpers: static functions over items of the item library. Callable from any
// thread; failures of the item library are raised as error chains.
#pragma once

#include "KItemsLib.h"
#include "atl/Base.h"

class CKItemHelpers {
public:
    // A new item built from two, property by property; a property is identified by the
    // pair (name, namespace). The result holds the left item's properties in their order
    // (each merged with the right item's property of the same pair, if any), then the
    // properties only the right item has, ordered by name, then namespace. For a property
    // or an identity on both sides, nFlags chooses:
    //   0  the right item's;  1  the left item's;
    //   2  the left item's property when both values are equal (same variant type and
    //      value, objects by identity), else none; schema type and GUID are not set;
    //   any other: none, and schema type and GUID are not set.
    // Schema type and GUID come from the right item when the left one's is empty, from
    // the left when only the right one's is empty. Two null items give null; exactly one
    // raises 1010 "Invalid function parameter.".
    static CComPtr<IKItem> MergeItems(CComPtr<IKItem> piLeft, CComPtr<IKItem> piRight, LONG nFlags);
};
