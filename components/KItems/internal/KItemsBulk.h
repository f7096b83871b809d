// Between the item library and the data store, and private to both: a way to read an
// item's properties and to fill a new item in bulk, without a COM object per property
// and without a BSTR per name. Only items of the item library answer IKItemBulk; the
// data store asks for it and treats every other item through IKItem. Nothing here is
// registered or part of a type library.
#pragma once

#include "platform/ComBase.h"

// One property as IKItemBulk::Read shows it: the texts are not terminated, the value is
// never by reference. Everything stays valid only during the call that shows it.
struct KItemPropertyView {
    const wchar_t* name;
    ULONG nameLength;
    const wchar_t* ns;
    ULONG nsLength;
    const VARIANT* value;
};

// Implemented by the caller of IKItemBulk::Read. Called with the item's lock held: it
// must not call into any item, nor release or query an object value it is shown.
class IKItemBulkReader {
public:
    // First, once: the item's GUID text (empty when it has none) and its schema type.
    virtual HRESULT OnItem(const wchar_t* guid, ULONG guidLength, const wchar_t* schemaType,
                           ULONG schemaTypeLength) = 0;
    // Then each property, in the item's order.
    virtual HRESULT OnProperty(const KItemPropertyView& property) = 0;

protected:
    ~IKItemBulkReader() = default;
};

// One property handed to IKItemBulk::Fill; its value is taken over.
struct KItemPropertyIn {
    const wchar_t* name;
    ULONG nameLength;
    const wchar_t* ns;
    ULONG nsLength;
    VARIANT value;
};

struct IKItemBulk : IUnknown {
    // S_OK once the reader has seen everything; the reader's first failure, which ends
    // the read; S_FALSE, the reader never called, when the item's GUID property holds no
    // string (IKItem::get_GUID converts it, and says why when it cannot).
    virtual HRESULT STDMETHODCALLTYPE Read(IKItemBulkReader* reader) = 0;
    // Sets the schema type, then puts each property in order as IKProperties::put_Property
    // does (a key the item holds keeps its place and gets the new value). Each value is
    // taken over and left VT_EMPTY, also when the call fails.
    virtual HRESULT STDMETHODCALLTYPE Fill(const wchar_t* schemaType, ULONG schemaTypeLength,
                                           KItemPropertyIn* properties, ULONG count) = 0;
};
CORVANE_DEFINE_IID(IKItemBulk, "9A51C1E2-6B7D-4F0E-A3C8-2D4E5F607183");
