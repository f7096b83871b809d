// The transfer object: argument checks, the call log, the passive calls, and the hand
// over of active sends to its exchanges.
#include "Transfer.h"

#include "ItemAccess.h"
#include "KNamespaces.h"
#include "TransferError.h"
#include "platform/Win32.h"

namespace ktransfer {

namespace {

// The Automation convention for an optional argument that was left out: type VT_ERROR with
// DISP_E_PARAMNOTFOUND as its code. Send passes it to Clone, which takes a VARIANT that cannot
// simply be omitted in C++.
CComVariant Missing() {
    CComVariant missing;
    missing.vt = VT_ERROR;
    missing.scode = DISP_E_PARAMNOTFOUND;
    return missing;
}

// Gives a zero-based array of BSTR: two strings get the indices 0 and 1. An empty list gives an
// array without elements, not an empty variant, so a reader finds the same type in both cases.
CComVariant StringArray(const std::vector<std::wstring>& strings) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(strings.size()));
    if (psa == nullptr) Fail(E_OUTOFMEMORY, L"No array could be made.");
    for (LONG i = 0; i < static_cast<LONG>(strings.size()); ++i) {
        // SafeArrayPutElement stores its own copy of the string, so this one is freed at the end
        // of each round.
        CComBSTR text(strings[static_cast<size_t>(i)].c_str());
        HRESULT hr = SafeArrayPutElement(psa, &i, text.m_str);
        if (FAILED(hr)) {
            // No variant owns the array yet and Fail leaves by an exception, so the array must be
            // destroyed first.
            SafeArrayDestroy(psa);
            Fail(hr, L"No array could be made.");
        }
    }
    CComVariant value;
    value.vt = VT_ARRAY | VT_BSTR;
    // From here the variant owns the array and destroys it when it is cleared. Setting the fields
    // by hand avoids a second copy of all the strings.
    value.parray = psa;
    return value;
}

// The 32-bit integers of a VT_ARRAY | VT_I4 (or a single VT_I4 or VT_INT).
std::vector<LONG> IntegersOf(const VARIANT& value) {
    // A plain number counts as a list of one, so a caller with a single item needs no array.
    if (value.vt == VT_I4) return {value.lVal};
    if (value.vt == VT_INT) return {value.intVal};
    // SafeArrayGetElement reads one index per dimension. The loop below passes the address of a
    // single LONG, so an array of two dimensions would make it read beyond that variable.
    if (value.vt != (VT_ARRAY | VT_I4) || value.parray == nullptr ||
        SafeArrayGetDim(value.parray) != 1)
        Fail(E_INVALIDARG, L"The statuses must be an array of 32-bit integers.");
    // The bounds are asked for because an array need not start at 0: with bounds 1 and 3 the loop
    // reads the indices 1, 2 and 3. An array without elements has an upper bound one below its
    // lower bound, so the loop does not run and the list stays empty.
    LONG lower = 0, upper = -1;
    Check(SafeArrayGetLBound(value.parray, 1, &lower), L"The statuses could not be read.");
    Check(SafeArrayGetUBound(value.parray, 1, &upper), L"The statuses could not be read.");
    std::vector<LONG> numbers;
    for (LONG i = lower; i <= upper; ++i) {
        LONG n = 0;
        Check(SafeArrayGetElement(value.parray, &i, &n), L"The statuses could not be read.");
        numbers.push_back(n);
    }
    return numbers;
}

// "Count" and "GUIDs" of an enumeration argument, for the call log.
void AddEnumArguments(std::vector<std::pair<std::wstring, CComVariant>>& arguments,
                      IKEnum* piItems) {
    if (piItems == nullptr) return;
    // Both entries are added after the whole enumeration was read, so one that fails halfway
    // leaves the arguments as they were. The calling method walks the same enumeration again
    // afterwards with ItemsOf, so this depends on ItemsOf giving the same items a second time.
    try {
        std::vector<std::wstring> guids;
        for (const CComPtr<IKItem>& item : ItemsOf(piItems)) {
            // The item that marks the start of sending is logged under the name of its property
            // instead of a GUID. It still takes a place in the list, so the count and the list
            // agree.
            guids.push_back(
                HasProperty(item, TRANSFER_SYNCML_PROPERTY_STARTSEND, TRANSFER_SYNCML_NS)
                    ? std::wstring(TRANSFER_SYNCML_PROPERTY_STARTSEND)
                    : ItemGuid(item));
        }
        arguments.emplace_back(KTRANSFER_CALLLOG_COUNT,
                               CComVariant(static_cast<int>(guids.size())));
        arguments.emplace_back(KTRANSFER_CALLLOG_GUIDS, StringArray(guids));
    } catch (const CKTransferError&) {
        // The call itself reports what is wrong with the enumeration.
    }
}

// The metadata property is only asked when ItemGuid gives nothing. If both are empty the result is
// an empty string, not a failure, and the callers pass it on as it is.
std::wstring GuidOf(IKItem* piItem) {
    std::wstring guid = ItemGuid(piItem);
    if (guid.empty()) guid = GetStringProperty(piItem, METADATA_PROPERTY_GUID, METADATA_NS);
    return guid;
}

// Moves the reference to the caller without a further AddRef and leaves the source null, so its
// destructor releases nothing. The target must have been checked for null before; its old value is
// overwritten without being released.
template <class T>
void Detach(CComPtr<T>& from, T** to) {
    *to = from.Detach();
}

}  // namespace

CComPtr<IKTransfer> CKTransfer::Create(const TransferConfig& config) {
    CComObject<CKTransfer>* pTransfer = nullptr;
    Check(CComObject<CKTransfer>::CreateInstance(&pTransfer), L"No transfer could be made.");
    // CreateInstance returns an object with a reference count of zero. This pointer takes the
    // first reference before Init runs, so that an exception from Init releases the object instead
    // of leaking it.
    CComPtr<IKTransfer> transfer(pTransfer);
    pTransfer->Init(config);
    return transfer;
}

// The order matters: the exchanges and the configuration item are both made from m_device, so the
// device must be there first.
void CKTransfer::Init(const TransferConfig& config) {
    m_config = config;
    m_device = CKDevice::Get(config);
    m_exchanges = std::make_shared<CKExchanges>(m_device, static_cast<CKEventSinkSource*>(this));
    m_piConfiguration = m_device->Maker().NewItem();
    auto put = [&](const wchar_t* name, const CComVariant& value) {
        PutProperty(m_piConfiguration, name, TRANSFER_CONFIG_NS, value);
    };
    put(TRANSFER_CONFIG_PROPERTY_SERIALNUMBER, CComVariant(config.serialNumber.c_str()));
    put(TRANSFER_CONFIG_PROPERTY_UID, CComVariant(config.uid.c_str()));
    put(TRANSFER_CONFIG_PROPERTY_PRODUCTCODE, CComVariant(config.productCode.c_str()));
    // An empty transfer type puts no property at all, rather than one with an empty text.
    if (!config.transferType.empty())
        put(TRANSFER_CONFIG_PROPERTY_TRANSFERTYPE, CComVariant(config.transferType.c_str()));
    put(TRANSFER_CONFIG_PROPERTY_ACCEPTEDTYPES, StringArray(config.acceptedTypes));
}

// ATL calls this when the last reference is gone but before the destructor, so the members and the
// sink base that the exchanges point to are still whole. m_exchanges is null if Init failed while
// getting the device.
void CKTransfer::FinalRelease() {
    // After this no subscriber is called: the sinks go with the object.
    if (m_exchanges) m_exchanges->Shutdown();
}

// Read anew for each call, not kept: Init puts no client id, and get_Configuration hands out this
// very item, so an id the caller puts there counts from the next call on.
std::wstring CKTransfer::ClientId() {
    return GetStringProperty(m_piConfiguration, TRANSFER_CONFIG_PROPERTY_CLIENTID,
                             TRANSFER_CONFIG_NS);
}

// The methods of IKTransfer and IKTransferInfo call this before they check their pointers and
// values, so a call that is then refused is in the log too. The methods of IKTransferTestControl
// do not log themselves.
void CKTransfer::Log(const wchar_t* method,
                     std::vector<std::pair<std::wstring, CComVariant>> arguments) {
    CallRecord record;
    record.method = method;
    record.arguments = std::move(arguments);
    m_device->Log(std::move(record));
}

// ---- IKTransfer ---------------------------------------------------------------------

STDMETHODIMP CKTransfer::Send(IKEnum* piItems, VARIANT vFlags) {
    return ComBoundary(IID_IKTransfer, [&] {
        std::vector<std::pair<std::wstring, CComVariant>> arguments{
            {KTRANSFER_CALLLOG_FLAGS, vFlags}};
        AddEnumArguments(arguments, piItems);
        Log(L"Send", std::move(arguments));
        // No enumeration sends nothing: an active exchange then only receives.
        // What the caller changes later must not reach the device.
        std::vector<CComPtr<IKItem>> copies;
        // Every item is copied before the first one is used, so a copy that fails ends the call
        // with nothing sent or applied.
        for (const CComPtr<IKItem>& item :
             piItems ? ItemsOf(piItems) : std::vector<CComPtr<IKItem>>{}) {
            CComPtr<IKItem> copy;
            Check(item->Clone(Missing(), &copy), L"An item could not be copied.");
            copies.push_back(copy);
        }
        std::wstring clientId = ClientId();
        // An active transfer ends here with the copies handed over. What follows is the passive
        // way: the items are applied one after the other on the caller's thread, before Send
        // returns.
        if (m_config.HasCapability(EKTransferCapability_Active)) {
            m_exchanges->Send(std::move(copies), clientId);
            return;
        }
        for (const CComPtr<IKItem>& item : copies) {
            // Deletions come first and skip the scripted statuses: NextScriptedStatus is not asked
            // for them, so a script has to count only the items that are stored.
            if (GetBoolProperty(item, TRANSFER_ITEM_PROPERTY_DELETE, TRANSFER_ITEM_NS)) {
                m_device->DeleteItem(GuidOf(item),
                                     GetLongProperty(item, TRANSFER_ITEM_PROPERTY_DELETEMODE,
                                                     TRANSFER_ITEM_NS, EKTransferDeleteMode_Hard),
                                     clientId);
                continue;
            }
            LONG scripted = 0;
            // A scripted error drops this item without applying it and goes on with the next; Send
            // itself does not fail for it. With any other scripted status, or none, the item is
            // applied.
            if (m_device->NextScriptedStatus(scripted) && scripted == ITEM_STATUS_ERROR) continue;
            m_device->ApplyItem(item, clientId);
        }
    });
}

STDMETHODIMP CKTransfer::GetRemoteItems(VARIANT vFlags, VARIANT vOptions, IKEnum** ppiItems) {
    return ComBoundary(IID_IKTransfer, [&] {
        Log(L"GetRemoteItems",
            {{KTRANSFER_CALLLOG_FLAGS, vFlags}, {KTRANSFER_CALLLOG_OPTIONS, vOptions}});
        CheckPointer(ppiItems, L"GetRemoteItems needs a place for the items.");
        *ppiItems = nullptr;
        // The list is built in a local pointer and handed over last. If an item fails on the way,
        // the caller is left with null and not with half a list.
        CComPtr<IKEnum> items = m_device->Maker().NewEnum();
        for (const DeviceListEntry& entry : m_device->ListEntries())
            AppendItem(items, m_device->ToListEntry(entry));
        Detach(items, ppiItems);
    });
}

STDMETHODIMP CKTransfer::Receive(IKEnum* piWanted, VARIANT vFlags, IKEnum** ppiItems) {
    return ComBoundary(IID_IKTransfer, [&] {
        std::vector<std::pair<std::wstring, CComVariant>> arguments{
            {KTRANSFER_CALLLOG_FLAGS, vFlags}};
        AddEnumArguments(arguments, piWanted);
        Log(L"Receive", std::move(arguments));
        CheckPointer(ppiItems, L"Receive needs a place for the items.");
        *ppiItems = nullptr;
        CComPtr<IKEnum> items = m_device->Maker().NewEnum();
        std::vector<std::wstring> guids;
        // The GUIDs are collected first so that the device is asked once for all of them, not once
        // per item.
        for (const CComPtr<IKItem>& wanted : ItemsOf(piWanted)) guids.push_back(GuidOf(wanted));
        // A GUID without a live record gives an empty entry, which is passed over without an
        // error. The answer can thus be shorter than the request: three wanted items with one of
        // them unknown give two.
        for (const std::optional<DeviceRecord>& record : m_device->FindLive(guids))
            if (record) AppendItem(items, m_device->ToItem(*record, true));
        Detach(items, ppiItems);
    });
}

STDMETHODIMP CKTransfer::Delete(IKEnum* piItems, VARIANT vOptions) {
    return ComBoundary(IID_IKTransfer, [&] {
        std::vector<std::pair<std::wstring, CComVariant>> arguments{
            {KTRANSFER_CALLLOG_OPTIONS, vOptions}};
        AddEnumArguments(arguments, piItems);
        Log(L"Delete", std::move(arguments));
        std::wstring clientId = ClientId();
        for (const CComPtr<IKItem>& item : ItemsOf(piItems)) {
            // Only items marked for deletion are deleted; the others are passed over silently, so
            // a caller that forgets the mark gets success and an unchanged device.
            if (!GetBoolProperty(item, TRANSFER_ITEM_PROPERTY_DELETE, TRANSFER_ITEM_NS)) continue;
            // The mode comes from each item, with the hard mode as the fallback; vOptions is only
            // logged.
            m_device->DeleteItem(GuidOf(item),
                                 GetLongProperty(item, TRANSFER_ITEM_PROPERTY_DELETEMODE,
                                                 TRANSFER_ITEM_NS, EKTransferDeleteMode_Hard),
                                 clientId);
        }
    });
}

STDMETHODIMP CKTransfer::Abort(VARIANT vReason) {
    return ComBoundary(IID_IKTransfer, [&] {
        Log(L"Abort", {{KTRANSFER_CALLLOG_REASON, vReason}});
        // The argument is true for a passive transfer, one without the active capability. The
        // reason is only logged and does not reach the exchanges.
        m_exchanges->Abort(!m_config.HasCapability(EKTransferCapability_Active));
    });
}

STDMETHODIMP CKTransfer::put_AllowReceive(VARIANT_BOOL newVal) {
    return ComBoundary(IID_IKTransfer, [&] {
        Log(L"AllowReceive",
            {{KTRANSFER_CALLLOG_ALLOWRECEIVE, CComVariant(newVal != VARIANT_FALSE)}});
        // Any value other than zero counts as true, so a caller that passes 1 instead of
        // VARIANT_TRUE (-1) is understood.
        m_exchanges->SetAllowReceive(newVal != VARIANT_FALSE);
    });
}

STDMETHODIMP CKTransfer::QueryCapability(LONG nCapability, VARIANT_BOOL* pbRetVal) {
    return ComBoundary(IID_IKTransfer, [&] {
        Log(L"QueryCapability",
            {{KTRANSFER_CALLLOG_CAPABILITY, CComVariant(static_cast<int>(nCapability))}});
        CheckPointer(pbRetVal, L"QueryCapability needs a place for the answer.");
        // A number out of range is a failure and not a "no", and *pbRetVal is then left untouched.
        if (nCapability < EKTransferCapability_First || nCapability > EKTransferCapability_Last)
            Fail(E_INVALIDARG, L"A capability lies between 1 and 7.");
        *pbRetVal = m_config.HasCapability(nCapability) ? VARIANT_TRUE : VARIANT_FALSE;
    });
}

STDMETHODIMP CKTransfer::SetItemStatus(IKEnum* piItems, VARIANT vStatuses) {
    return ComBoundary(IID_IKTransfer, [&] {
        std::vector<std::pair<std::wstring, CComVariant>> arguments{
            {KTRANSFER_CALLLOG_STATUSES, vStatuses}};
        AddEnumArguments(arguments, piItems);
        Log(L"SetItemStatus", std::move(arguments));
        std::vector<CComPtr<IKItem>> items = ItemsOf(piItems);
        std::vector<LONG> statuses = IntegersOf(vStatuses);
        // Status i belongs to item i, and the sizes are compared before anything is recorded. The
        // start item needs a status as well, though it is ignored: for start, A and B with the
        // statuses 7, 8 and 9, A gets 8 and B gets 9.
        if (statuses.size() != items.size())
            Fail(E_INVALIDARG, L"SetItemStatus needs one status per item.");
        std::wstring clientId = ClientId();
        for (size_t i = 0; i < items.size(); ++i) {
            // The acknowledgement of the start of sending names no item of the device.
            if (HasProperty(items[i], TRANSFER_SYNCML_PROPERTY_STARTSEND, TRANSFER_SYNCML_NS))
                continue;
            m_device->RecordReceiveStatus(clientId, GuidOf(items[i]), statuses[i]);
        }
    });
}

STDMETHODIMP CKTransfer::NeedsResend(VARIANT_BOOL* pbRetVal) {
    return ComBoundary(IID_IKTransfer, [&] {
        Log(L"NeedsResend");
        CheckPointer(pbRetVal, L"NeedsResend needs a place for the answer.");
        *pbRetVal = m_exchanges->NeedsResend() ? VARIANT_TRUE : VARIANT_FALSE;
    });
}

// ---- IKTransferInfo -----------------------------------------------------------------

namespace {

// The length is passed along, so the text is not cut at an embedded null character. An empty text
// gives an empty BSTR that is not null, so null can only mean a lack of memory. The caller frees
// the string.
void PutText(const std::wstring& text, BSTR* pVal) {
    CheckPointer(pVal, L"No place for the text.");
    *pVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (*pVal == nullptr) Fail(E_OUTOFMEMORY, L"Out of memory.");
}

}  // namespace

// Hands out the live item, not a copy: what the caller changes in it is seen by ClientId and
// get_TransferType. The name, the serial number and the accepted types are answered from m_config
// and do not follow such changes.
STDMETHODIMP CKTransfer::get_Configuration(IKItem** ppiConfiguration) {
    return ComBoundary(IID_IKTransferInfo, [&] {
        Log(L"Configuration");
        CheckPointer(ppiConfiguration, L"No place for the configuration.");
        *ppiConfiguration = m_piConfiguration;
        (*ppiConfiguration)->AddRef();
    });
}

STDMETHODIMP CKTransfer::get_Name(BSTR* pVal) {
    return ComBoundary(IID_IKTransferInfo, [&] {
        Log(L"Name");
        PutText(m_config.name, pVal);
    });
}

STDMETHODIMP CKTransfer::get_SerialNumber(BSTR* pVal) {
    return ComBoundary(IID_IKTransferInfo, [&] {
        Log(L"SerialNumber");
        PutText(m_config.serialNumber, pVal);
    });
}

STDMETHODIMP CKTransfer::get_TransferType(BSTR* pVal) {
    return ComBoundary(IID_IKTransferInfo, [&] {
        Log(L"TransferType");
        PutText(GetStringProperty(m_piConfiguration, TRANSFER_CONFIG_PROPERTY_TRANSFERTYPE,
                                  TRANSFER_CONFIG_NS),
                pVal);
    });
}

STDMETHODIMP CKTransfer::get_AcceptedTypes(VARIANT* pVal) {
    return ComBoundary(IID_IKTransferInfo, [&] {
        Log(L"AcceptedTypes");
        CheckPointer(pVal, L"No place for the accepted types.");
        // The caller's variant may hold uninitialised memory. Detach clears its target before
        // filling it, so without this step it could try to free a random pointer.
        VariantInit(pVal);
        CComVariant types = StringArray(m_config.acceptedTypes);
        Check(types.Detach(pVal), L"The accepted types could not be handed out.");
    });
}

// ---- IKTransferTestControl ----------------------------------------------------------

STDMETHODIMP CKTransfer::ScriptItemStatuses(VARIANT vStatuses) {
    return ComBoundary(IID_IKTransferTestControl,
                       [&] { m_device->ScriptStatuses(IntegersOf(vStatuses)); });
}

STDMETHODIMP CKTransfer::ScriptEnd(LONG nAfterItems, LONG nEndType, BSTR bstrErrorXML) {
    return ComBoundary(IID_IKTransferTestControl, [&] {
        // The lock is held until the end of the block because Script() gives access to the
        // device's own script. Ends are appended, so several calls queue up several ends; a null
        // error text is taken as an empty one.
        auto lock = m_device->Lock();
        m_device->Script().ends.push_back(
            {nAfterItems, nEndType,
             bstrErrorXML ? std::wstring(bstrErrorXML, SysStringLen(bstrErrorXML)) : L""});
    });
}

STDMETHODIMP CKTransfer::ScriptResend() {
    return ComBoundary(IID_IKTransferTestControl, [&] {
        auto lock = m_device->Lock();
        m_device->Script().resend = true;
    });
}

STDMETHODIMP CKTransfer::ScriptEndMode(LONG nMode) {
    return ComBoundary(IID_IKTransferTestControl, [&] {
        // Checked before the lock is taken, so an unknown mode leaves the earlier one in place.
        // Unlike ends and events, which add up, a new mode replaces the last.
        if (nMode < EKTransferEndMode_Normal || nMode > EKTransferEndMode_BeforeSendReturns)
            Fail(E_INVALIDARG, L"Unknown end mode.");
        auto lock = m_device->Lock();
        m_device->Script().endMode = nMode;
    });
}

STDMETHODIMP CKTransfer::ScriptEvent(LONG nAfterItems, LONG nEventType) {
    return ComBoundary(IID_IKTransferTestControl, [&] {
        auto lock = m_device->Lock();
        m_device->Script().events.emplace_back(nAfterItems, nEventType);
    });
}

STDMETHODIMP CKTransfer::ReleaseEndEvent() {
    return ComBoundary(IID_IKTransferTestControl, [&] { m_device->ReleaseEndEvents(); });
}

STDMETHODIMP CKTransfer::get_CallLog(IKEnum** ppiCalls) {
    return ComBoundary(IID_IKTransferTestControl, [&] {
        CheckPointer(ppiCalls, L"No place for the call log.");
        *ppiCalls = nullptr;
        CComPtr<IKEnum> calls = m_device->Maker().NewEnum();
        // The numbers are given while reading, from 1 in the order of the log, and are not stored
        // with the records. After ClearCallLog they start at 1 again.
        int sequence = 0;
        for (const CallRecord& record : m_device->CallLog()) {
            CComPtr<IKItem> call = m_device->Maker().NewItem();
            PutProperty(call, KTRANSFER_CALLLOG_METHOD, KTRANSFER_CALLLOG_NS,
                        CComVariant(record.method.c_str()));
            PutProperty(call, KTRANSFER_CALLLOG_SEQUENCE, KTRANSFER_CALLLOG_NS,
                        CComVariant(++sequence));
            PutProperty(call, KTRANSFER_CALLLOG_THREADID, KTRANSFER_CALLLOG_NS,
                        CComVariant(static_cast<unsigned int>(record.threadId)));
            // Each logged argument becomes a property under its own name, beside the method,
            // sequence and thread id in the same namespace, so an argument must not share one of
            // those names.
            for (const auto& [name, value] : record.arguments)
                PutProperty(call, name.c_str(), KTRANSFER_CALLLOG_NS, value);
            AppendItem(calls, call);
        }
        Detach(calls, ppiCalls);
    });
}

STDMETHODIMP CKTransfer::ClearCallLog() {
    return ComBoundary(IID_IKTransferTestControl, [&] { m_device->ClearCallLog(); });
}

STDMETHODIMP CKTransfer::PutDeviceItem(IKItem* piItem) {
    return ComBoundary(IID_IKTransferTestControl, [&] {
        CheckPointer(piItem, L"No item.");
        m_device->PutDeviceItem(piItem);
    });
}

STDMETHODIMP CKTransfer::RemoveDeviceItem(BSTR bstrGUID) {
    return ComBoundary(IID_IKTransferTestControl, [&] {
        m_device->RemoveDeviceItem(bstrGUID ? std::wstring(bstrGUID, SysStringLen(bstrGUID)) : L"");
    });
}

STDMETHODIMP CKTransfer::GetDeviceItems(VARIANT_BOOL bIncludeRemoved, IKEnum** ppiItems) {
    return ComBoundary(IID_IKTransferTestControl, [&] {
        CheckPointer(ppiItems, L"No place for the items.");
        *ppiItems = nullptr;
        CComPtr<IKEnum> items = m_device->Maker().NewEnum();
        for (const DeviceRecord& record : m_device->Items(bIncludeRemoved != VARIANT_FALSE))
            AppendItem(items, m_device->ToItem(record, false));
        Detach(items, ppiItems);
    });
}

// Running out of time is not an error: the result is S_FALSE, which SUCCEEDED accepts, so a caller
// must compare with S_OK to know that the device is idle.
STDMETHODIMP CKTransfer::WaitForIdle(DWORD nMilliseconds) {
    return ComBoundary(IID_IKTransferTestControl,
                       [&] { return m_device->WaitForIdle(nMilliseconds) ? S_OK : S_FALSE; });
}

}  // namespace ktransfer
