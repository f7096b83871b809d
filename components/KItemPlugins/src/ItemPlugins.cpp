// The file and image plug-ins: where an item's file is, whether it can be read, and
// for images whether its structure holds together.
#include "ItemPlugins.h"

#include <optional>
#include <string>

#include "FileLocation.h"
#include "FileReader.h"
#include "ImageFile.h"
#include "JpegFile.h"
#include "KNamespaces.h"
#include "PluginSupport.h"
#include "PngFile.h"
#include "atl/Atl.h"

namespace kitemplugins {
namespace {

// The item's file, opened; false when it is missing (or refused).
bool OpenItemFile(const std::wstring& uri, FileReader& reader) {
    // A refused URI and a failed open both end in false, so callers cannot tell them apart.
    std::optional<std::wstring> path = LocalFileFromURI(uri);
    return path && reader.Open(*path);
}

EKItemFileStatus CheckImageFile(const std::wstring& uri, ImageFormat declared, AlbumNames* albums) {
    FileReader reader;
    if (!OpenItemFile(uri, reader)) return EKItemFileStatus_Missing;
    // A declared format wins over the content: PNG bytes declared as "image/jpeg" go to the JPEG
    // check and come out corrupt. Sniffing leaves the reader at the start, where either check
    // expects the signature.
    ImageFormat format = declared != ImageFormat::None ? declared : SniffImageFormat(reader);
    // Stays false when no format was recognised, so a readable file of another kind is corrupt,
    // not missing.
    bool wellFormed = false;
    if (format == ImageFormat::Jpeg) wellFormed = CheckJpegStructure(reader, albums);
    if (format == ImageFormat::Png) wellFormed = CheckPngStructure(reader, albums);
    return wellFormed ? EKItemFileStatus_Usable : EKItemFileStatus_Corrupt;
}

HRESULT CheckArguments(IKItem* piItem, LONG* pnStatus) {
    // The pointer is tested first because the status is written before the item is looked at; a
    // call that fails later leaves Missing behind.
    if (pnStatus == nullptr)
        return ReportError(L"CheckItemFile needs a place for the status.", IID_IKItemPlugin,
                           E_POINTER);
    *pnStatus = EKItemFileStatus_Missing;
    if (piItem == nullptr)
        return ReportError(L"CheckItemFile needs an item.", IID_IKItemPlugin, E_POINTER);
    return S_OK;
}

// Keeps nothing between calls: the URI and the reader are locals of each call, so calls on several
// threads share no data here.
class ATL_NO_VTABLE CKFilePlugin : public CComObjectRootEx<CComMultiThreadModel>,
                                   public IKItemPlugin {
public:
    BEGIN_COM_MAP(CKFilePlugin)
    COM_INTERFACE_ENTRY(IKItemPlugin)
    END_COM_MAP()

    STDMETHOD(CheckItemFile)(IKItem* piItem, LONG* pnStatus) override {
        return ComBoundary(IID_IKItemPlugin, [&]() -> HRESULT {
            HRESULT hr = CheckArguments(piItem, pnStatus);
            if (FAILED(hr)) return hr;
            std::wstring uri;
            // An item without a URI is no failure here: GetTextProperty then succeeds with an
            // empty string, which goes on to LocalFileFromURI.
            hr = GetTextProperty(piItem, METADATA_PROPERTY_URI, METADATA_NS, uri);
            if (FAILED(hr)) return hr;
            FileReader reader;
            *pnStatus =
                OpenItemFile(uri, reader) ? EKItemFileStatus_Usable : EKItemFileStatus_Missing;
            return S_OK;
        });
    }
};

// Both interfaces go through CheckImageFile; they differ in where the format comes from and in
// whether names are gathered.
class ATL_NO_VTABLE CKImagePlugin : public CComObjectRootEx<CComMultiThreadModel>,
                                    public IKItemPlugin,
                                    public IKAlbumPlugin {
public:
    BEGIN_COM_MAP(CKImagePlugin)
    COM_INTERFACE_ENTRY(IKItemPlugin)
    COM_INTERFACE_ENTRY(IKAlbumPlugin)
    END_COM_MAP()

    STDMETHOD(CheckItemFile)(IKItem* piItem, LONG* pnStatus) override {
        return ComBoundary(IID_IKItemPlugin, [&]() -> HRESULT {
            HRESULT hr = CheckArguments(piItem, pnStatus);
            if (FAILED(hr)) return hr;
            // An empty item type, or one that is no image type, becomes ImageFormat::None, and
            // CheckImageFile then goes by the first bytes.
            std::wstring uri, itemType;
            hr = GetTextProperty(piItem, METADATA_PROPERTY_URI, METADATA_NS, uri);
            if (SUCCEEDED(hr))
                hr = GetTextProperty(piItem, METADATA_PROPERTY_ITEMTYPE, METADATA_NS, itemType);
            if (FAILED(hr)) return hr;
            *pnStatus = CheckImageFile(uri, ImageFormatOfType(itemType), nullptr);
            return S_OK;
        });
    }

    // There is no item here and so no declared type: the format comes from the file's bytes. A
    // missing, corrupt or nameless image is not an error but S_OK with an empty variant.
    STDMETHOD(GetAlbumNames)(BSTR bstrURI, VARIANT* pvNames) override {
        return ComBoundary(IID_IKAlbumPlugin, [&]() -> HRESULT {
            if (pvNames == nullptr)
                return ReportError(L"GetAlbumNames needs a place for the names.", IID_IKAlbumPlugin,
                                   E_POINTER);
            // Sets VT_EMPTY, the answer for "no names", without releasing earlier content, so the
            // caller must pass a variant that owns nothing.
            VariantInit(pvNames);
            std::wstring uri(bstrURI ? bstrURI : L"", bstrURI ? SysStringLen(bstrURI) : 0);
            AlbumNames albums;
            // Names are added during the walk, before the verdict is known, so those met ahead of
            // the damage in a corrupt file are dropped here.
            if (CheckImageFile(uri, ImageFormat::None, &albums) != EKItemFileStatus_Usable ||
                albums.Names().empty())
                return S_OK;

            const std::vector<std::wstring>& names = albums.Names();
            SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(names.size()));
            // ComBoundary turns this into E_OUTOFMEMORY.
            if (array == nullptr) throw std::bad_alloc();
            for (LONG i = 0; i < static_cast<LONG>(names.size()); ++i) {
                CComBSTR name(static_cast<int>(names[i].size()), names[i].c_str());
                // SafeArrayPutElement stores its own copy of the string, so name still frees its
                // BSTR at the end of each round.
                HRESULT hr = name.m_str != nullptr ? SafeArrayPutElement(array, &i, name.m_str)
                                                   : E_OUTOFMEMORY;
                if (FAILED(hr)) {
                    // The variant does not refer to the array yet, so it has to be freed here,
                    // along with the strings already put in it.
                    SafeArrayDestroy(array);
                    return ReportError(L"The album names could not be handed out.",
                                       IID_IKAlbumPlugin, hr);
                }
            }
            // Set only once every element is in place; from here the caller owns the array and
            // frees it by clearing the variant.
            pvNames->vt = VT_ARRAY | VT_BSTR;
            pvNames->parray = array;
            return S_OK;
        });
    }
};

template <class Plugin>
HRESULT CreatePlugin(IKItemPlugin** ppiPlugin) {
    *ppiPlugin = nullptr;
    CComObject<Plugin>* plugin = nullptr;
    HRESULT hr = CComObject<Plugin>::CreateInstance(&plugin);
    if (FAILED(hr)) return hr;
    // CreateInstance returns an object with a reference count of zero. This reference keeps it
    // alive through QueryInterface; the Release below then leaves just the caller's reference, or
    // destroys the object if the query failed.
    plugin->AddRef();
    hr = plugin->QueryInterface(IID_IKItemPlugin, reinterpret_cast<void**>(ppiPlugin));
    plugin->Release();
    return hr;
}

}  // namespace

HRESULT CreateFilePlugin(IKItemPlugin** ppiPlugin) {
    return CreatePlugin<CKFilePlugin>(ppiPlugin);
}

HRESULT CreateImagePlugin(IKItemPlugin** ppiPlugin) {
    return CreatePlugin<CKImagePlugin>(ppiPlugin);
}

}  // namespace kitemplugins
