// Chooses the plug-in for an item, an item type or a file location.
#include "KItemPluginFactory.h"

#include <string>
#include <string_view>

#include "FileLocation.h"
#include "ImageFile.h"
#include "ItemPlugins.h"
#include "KNamespaces.h"
#include "PluginSupport.h"
#include "platform/Text.h"

namespace kitemplugins {
namespace {

// Decides which kind of plug-in fits an item, a type or a URI, and has Hand create it. Each
// factory method runs inside ComBoundary and calls NeedsPlace first, which clears the out pointer;
// Hand relies on that, since it writes nothing for PluginKind::None. "No plug-in" is therefore
// S_OK with a null pointer, and callers must test the pointer as well as the HRESULT.
enum class PluginKind { None, File, Image };

std::wstring TextOf(BSTR text) {
    // A null BSTR counts as empty text; SysStringLen keeps any embedded NULs.
    return text ? std::wstring(text, SysStringLen(text)) : L"";
}

PluginKind KindForType(std::wstring_view itemType) {
    if (itemType.empty()) return PluginKind::None;
    if (ImageFormatOfType(itemType) != ImageFormat::None) return PluginKind::Image;
    // Only these types are turned away; a type matching none of them, even an unfamiliar one, gets
    // the file plug-in.
    for (std::wstring_view fileless :
         {MIMETYPE_ALBUM, MIMETYPE_TAG, MIMETYPE_LOCATIONTAG, MIMETYPE_CONTACTCONTEXT,
          MIMETYPE_CALENDARCONTEXT, MIMETYPE_LOCATIONCONTEXT})
        if (platform::CompareNoCase(itemType, fileless) == 0) return PluginKind::None;
    return PluginKind::File;
}

PluginKind KindForURI(std::wstring_view uri) {
    std::optional<std::wstring> path = LocalFileFromURI(uri);
    if (!path) return PluginKind::None;
    // The name alone decides here: a PNG image called "photo.txt" gets the file plug-in, whose
    // check does not look at the structure.
    return ImageFormatOfName(*path) != ImageFormat::None ? PluginKind::Image : PluginKind::File;
}

HRESULT Hand(PluginKind kind, IKItemPlugin** ppiPlugin) {
    switch (kind) {
        case PluginKind::File:
            return CreateFilePlugin(ppiPlugin);
        case PluginKind::Image:
            return CreateImagePlugin(ppiPlugin);
        case PluginKind::None:
            break;
    }
    return S_OK;
}

HRESULT NeedsPlace(IKItemPlugin** ppiPlugin, LPCWSTR description) {
    if (ppiPlugin == nullptr) return ReportError(description, IID_IKItemPluginFactory, E_POINTER);
    *ppiPlugin = nullptr;
    return S_OK;
}

}  // namespace

STDMETHODIMP CKItemPluginFactory::GetPlugin(IKItem* piItem, IKItemPlugin** ppiPlugin) {
    return ComBoundary(IID_IKItemPluginFactory, [&]() -> HRESULT {
        HRESULT hr = NeedsPlace(ppiPlugin, L"GetPlugin needs a place for the plug-in.");
        if (FAILED(hr)) return hr;
        if (piItem == nullptr)
            return ReportError(L"GetPlugin needs an item.", IID_IKItemPluginFactory, E_POINTER);
        std::wstring itemType, uri;
        hr = GetTextProperty(piItem, METADATA_PROPERTY_ITEMTYPE, METADATA_NS, itemType);
        if (SUCCEEDED(hr)) hr = GetTextProperty(piItem, METADATA_PROPERTY_URI, METADATA_NS, uri);
        if (FAILED(hr)) return hr;
        if (itemType.empty()) return Hand(KindForURI(uri), ppiPlugin);
        // An image type is enough by itself, even when the URI is empty; the plug-in's own check
        // reports on the file later.
        if (ImageFormatOfType(itemType) != ImageFormat::None)
            return Hand(PluginKind::Image, ppiPlugin);
        // Unlike KindForType, this does not consult the list of fileless types: an album item that
        // does carry a URI gets the file plug-in.
        return Hand(uri.empty() ? PluginKind::None : PluginKind::File, ppiPlugin);
    });
}

STDMETHODIMP CKItemPluginFactory::GetPluginForType(BSTR bstrItemType, IKItemPlugin** ppiPlugin) {
    return ComBoundary(IID_IKItemPluginFactory, [&]() -> HRESULT {
        HRESULT hr = NeedsPlace(ppiPlugin, L"GetPluginForType needs a place for the plug-in.");
        if (FAILED(hr)) return hr;
        return Hand(KindForType(TextOf(bstrItemType)), ppiPlugin);
    });
}

STDMETHODIMP CKItemPluginFactory::GetPluginForURI(BSTR bstrURI, IKItemPlugin** ppiPlugin) {
    return ComBoundary(IID_IKItemPluginFactory, [&]() -> HRESULT {
        HRESULT hr = NeedsPlace(ppiPlugin, L"GetPluginForURI needs a place for the plug-in.");
        if (FAILED(hr)) return hr;
        return Hand(KindForURI(TextOf(bstrURI)), ppiPlugin);
    });
}

}  // namespace kitemplugins
