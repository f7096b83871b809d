// The plug-in factory (KItemPluginsLib::KItemPluginFactory): which plug-in serves an
// item, a type or a file location.
// - By type: "image/jpeg" and "image/png" (any case) get the image plug-in; the
//   platform's own item types that never carry a file (albums, tags, contexts) and the
//   empty type get none; every other type gets the file plug-in.
// - By URI: a URI that names no local file (FileLocation.h) gets none; a .jpg, .jpeg,
//   .jpe, .jfif or .png name gets the image plug-in; any other file the file plug-in.
// - By item: its "ItemType" when it has one: the image plug-in for an image type, else
//   the file plug-in when the item has a "URI", else none. Without an "ItemType", as by
//   its "URI".
// Stateless and free-threaded; every answer is a new plug-in object.
#pragma once

#include "KItemPluginsLib.h"
#include "atl/Atl.h"

namespace kitemplugins {

class ATL_NO_VTABLE CKItemPluginFactory
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CKItemPluginFactory, &CLSID_KItemPluginFactory>,
      public IKItemPluginFactory {
public:
    DECLARE_REGISTRY_RESOURCEID(101)
    BEGIN_COM_MAP(CKItemPluginFactory)
    COM_INTERFACE_ENTRY(IKItemPluginFactory)
    END_COM_MAP()

    STDMETHOD(GetPlugin)(IKItem* piItem, IKItemPlugin** ppiPlugin) override;
    STDMETHOD(GetPluginForType)(BSTR bstrItemType, IKItemPlugin** ppiPlugin) override;
    STDMETHOD(GetPluginForURI)(BSTR bstrURI, IKItemPlugin** ppiPlugin) override;
};

}  // namespace kitemplugins
