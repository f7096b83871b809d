// The item plug-ins: per item type knowledge of an item's file. The plug-in factory
// gives the plug-in that serves an item (by its METADATA_NS "ItemType", or by its file
// location), or null when none does. Every plug-in checks an item's file; an image
// plug-in also answers IKAlbumPlugin with the album names recorded in the image.
//
// Called by the synchronization engines before they send items, and by the exchange
// service for received images. Objects are free-threaded. Every method returns an
// HRESULT; a failure sets COM error information. The library id and the ids of
// IKItemPluginFactory and IKItemPlugin are this platform's own.
#pragma once

#include "KItemsLib.h"
#include "platform/Automation.h"
#include "platform/ComBase.h"

inline constexpr GUID LIBID_KItemPluginsLib = MakeGUID("B3AE0F45-6B81-4DF4-B2CB-379AC5E809AA");

inline constexpr CLSID CLSID_KItemPluginFactory = MakeGUID("19D85109-59CD-4187-B293-CC16128648DF");

// Results of IKItemPlugin::CheckItemFile; callers treat any other value as usable.
enum EKItemFileStatus : LONG {
    EKItemFileStatus_Usable = 0,
    EKItemFileStatus_Missing = 1,
    EKItemFileStatus_Corrupt = 2,
};

// What one plug-in knows of the files of its item types.
struct IKItemPlugin : IUnknown {
    // Checks the file the item's METADATA_NS "URI" names. A URI that is neither a file
    // path nor a file URI is unusable, and is never opened.
    STDMETHOD(CheckItemFile)(IKItem* piItem, LONG* pnStatus) PURE;
};
CORVANE_DEFINE_IID(IKItemPlugin, "C13460C3-EFC3-4995-9E54-3D531DA19319");

// Album names recorded in an image file; queried from a plug-in. Only the image plug-in
// has it. A PNG records a name in a tEXt (Latin-1) or uncompressed iTXt (UTF-8) chunk
// with the keyword "Album"; a JPEG in a comment segment (COM) whose UTF-8 text is
// "Album=" and the name. A file that is missing, refused or not well-formed has none.
struct IKAlbumPlugin : IUnknown {
    // VT_ARRAY | VT_BSTR of the names, in the file's order; anything else means none.
    STDMETHOD(GetAlbumNames)(BSTR bstrURI, VARIANT* pvNames) PURE;
};
CORVANE_DEFINE_IID(IKAlbumPlugin, "3FB546F9-6DB5-472A-8800-E32AFDE1C121");

// Chooses the plug-in for an item. Each method gives null (and S_OK) when no plug-in
// serves what it is asked.
struct IKItemPluginFactory : IUnknown {
    // By the item's "ItemType", else by its "URI".
    STDMETHOD(GetPlugin)(IKItem* piItem, IKItemPlugin** ppiPlugin) PURE;
    STDMETHOD(GetPluginForType)(BSTR bstrItemType, IKItemPlugin** ppiPlugin) PURE;
    STDMETHOD(GetPluginForURI)(BSTR bstrURI, IKItemPlugin** ppiPlugin) PURE;
};
CORVANE_DEFINE_IID(IKItemPluginFactory, "79FA1686-F6BF-424E-B9E5-318A1366EB01");
