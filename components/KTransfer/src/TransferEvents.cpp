// Building the transfer's event items.
#include "TransferEvents.h"

#include "ItemAccess.h"
#include "KNamespaces.h"
#include "KTransferLib.h"

namespace ktransfer {

namespace {

// Builds event items in layers: MakeEvent takes a new item from the caller's maker and stamps its
// type, and the other makers add their own properties to that item. Optional properties are left
// out rather than written empty. ErrorXml composes error text separately, passing its free text
// through Escaped, which reads the source once, so an ampersand it writes is not escaped again;
// the makers store the error text they are given unchanged.
std::wstring Escaped(const std::wstring& text) {
    std::wstring out;
    for (wchar_t c : text) {
        switch (c) {
            case L'&':
                out += L"&amp;";
                break;
            case L'"':
                out += L"&quot;";
                break;
            case L'\'':
                out += L"&apos;";
                break;
            case L'<':
                out += L"&lt;";
                break;
            case L'>':
                out += L"&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

CComPtr<IKItem> MakeEvent(CKItemMaker& maker, LONG eventType) {
    CComPtr<IKItem> event = maker.NewItem();
    // The cast to int picks the variant constructor that yields VT_I4, the type the header
    // promises for "EventType".
    PutProperty(event, TRANSFER_EVENT_PROPERTY_EVENTTYPE, TRANSFER_EVENT_NS,
                CComVariant(static_cast<int>(eventType)));
    return event;
}

CComPtr<IKItem> MakeProgressEvent(CKItemMaker& maker, LONG done, LONG total, bool bStartSend) {
    CComPtr<IKItem> event = MakeEvent(maker, TRANSFER_EVENT_TYPE_PROGRESS);
    PutProperty(event, TRANSFER_EVENT_PROPERTY_DONE, TRANSFER_EVENT_NS,
                CComVariant(static_cast<int>(done)));
    PutProperty(event, TRANSFER_EVENT_PROPERTY_TOTAL, TRANSFER_EVENT_NS,
                CComVariant(static_cast<int>(total)));
    // Without the flag the property is absent, not false, because its presence marks the start of
    // sending.
    if (bStartSend)
        PutProperty(event, TRANSFER_SYNCML_PROPERTY_STARTSEND, TRANSFER_SYNCML_NS,
                    CComVariant(true));
    return event;
}

CComPtr<IKItem> MakeItemEvent(CKItemMaker& maker, LONG eventType, IKItem* piItem, LONG status,
                              const std::wstring& errorXml) {
    CComPtr<IKItem> event = MakeEvent(maker, eventType);
    PutProperty(event, TRANSFER_EVENT_PROPERTY_ITEM, TRANSFER_EVENT_NS,
                CComVariant(static_cast<IUnknown*>(piItem)));
    // Status 0 equals KTRANSFER_STATUS_OMIT, so nothing is written, and a reader of an "item sent"
    // event takes the absence as added.
    if (status != 0)
        PutProperty(event, TRANSFER_EVENT_PROPERTY_ITEMSTATUS, TRANSFER_EVENT_NS,
                    CComVariant(static_cast<int>(status)));
    if (!errorXml.empty())
        PutProperty(event, TRANSFER_EVENT_PROPERTY_ERRORXML, TRANSFER_EVENT_NS,
                    CComVariant(errorXml.c_str()));
    return event;
}

CComPtr<IKItem> MakeErrorEvent(CKItemMaker& maker, const std::wstring& errorXml) {
    CComPtr<IKItem> event = MakeEvent(maker, TRANSFER_EVENT_TYPE_ERROR);
    if (!errorXml.empty())
        PutProperty(event, TRANSFER_EVENT_PROPERTY_ERRORXML, TRANSFER_EVENT_NS,
                    CComVariant(errorXml.c_str()));
    return event;
}

// The code is written as signed decimal, so E_FAIL appears as -2147467259, and a description of
// a<b becomes a&lt;b. The function name must not be null, since it is turned into a std::wstring.
std::wstring ErrorXml(const std::wstring& description, LONG code, const wchar_t* function) {
    std::wstring xml = L"\r\n<error>\r\n\t<errorentry>";
    xml += L"\r\n\t\t<description>" + Escaped(description) + L"</description>";
    xml += L"\r\n\t\t<errorcode>" + std::to_wstring(code) + L"</errorcode>";
    xml += L"\r\n\t\t<sourcefile>KTransfer</sourcefile>";
    xml += L"\r\n\t\t<sourceline>0</sourceline>";
    xml += L"\r\n\t\t<sourcefunction>" + Escaped(function) + L"</sourcefunction>";
    xml += L"\r\n\t</errorentry>\r\n</error>";
    return xml;
}

}  // namespace ktransfer
