// What the K2X service tests share: a fixture that registers the synchronization module
// and the transcoding server besides the libraries of the service tests, makes
// K2XService by class id and simulated "vistrane" devices, and helpers for stored
// items, links, image files and the error chain a failed call leaves.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "KSynchronizationService/KSynchronizationServiceLib.h"
#include "KTranscodeServerLib.h"
#include "ServiceTestSupport.h"

namespace k2xtest {

using namespace servicetest;

inline constexpr wchar_t kJpegType[] = L"image/jpeg";
inline constexpr wchar_t kPngType[] = L"image/png";

// One simulated device with its "vistrane" transfer, as the system would find it.
struct Device {
    CComPtr<IKTransfer> transfer;
    CComPtr<IKTransferTestControl> control;
};

// "{00000000-0000-0000-0000-<n as 12 hex digits>}", in the store's own form.
std::wstring G(int n);

// The chain of the thread's error information after a failed call (empty when none).
CJException ErrorChain();
// The event types a sink has seen, in order, with their items.
std::vector<LONG> EventTypes(CEventSink* sink);
std::vector<CComPtr<IKItem>> EventsOfType(CEventSink* sink, LONG type);
// The GUIDs of an enumeration's elements, in order.
std::vector<std::wstring> Guids(IKEnum* piEnum);
// "GUIDs" of the device's logged calls of one method, in order.
std::vector<std::vector<std::wstring>> LoggedGuids(IKTransferTestControl* control,
                                                   const wchar_t* method);
size_t LoggedCalls(IKTransferTestControl* control, const wchar_t* method);

// A transfer of the tests' own whose AllowReceive, Send and Abort run what a test
// scripts; it raises events through its own connection point.
class CScriptedTransfer : public CFakeTransfer {
public:
    std::function<HRESULT()> onAllowReceive;
    std::function<HRESULT(IKEnum*)> onSend;
    std::atomic<int> sends{0};
    std::atomic<int> aborts{0};

    STDMETHOD(put_AllowReceive)(VARIANT_BOOL) override {
        return onAllowReceive ? onAllowReceive() : S_OK;
    }
    STDMETHOD(Send)(IKEnum* piItems, VARIANT) override {
        ++sends;
        return onSend ? onSend(piItems) : S_OK;
    }
    STDMETHOD(Abort)(VARIANT) override {
        ++aborts;
        return S_OK;
    }
    void Raise(LONG type, const wchar_t* errorXml = nullptr) {
        CComPtr<IKItem> event = NewItem();
        Put(event, TRANSFER_EVENT_PROPERTY_EVENTTYPE, TRANSFER_EVENT_NS, CComVariant(type));
        if (errorXml)
            Put(event, TRANSFER_EVENT_PROPERTY_ERRORXML, TRANSFER_EVENT_NS, CComVariant(errorXml));
        DispatchEvent(event);
    }
    void Raise(IKItem* piEvent) { DispatchEvent(piEvent); }
};

// A scripted "vistrane" transfer with the UID "uid-s" that logs into the log.
CComPtr<IKTransfer> NewScriptedTransfer(CScriptedTransfer** raw, CallLog& log);

class K2XTest : public ServiceTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new K2XService by class id, initialised with the store unless that is null.
    CComPtr<IKSynchronization> NewK2X(IKDataStore* piDS);
    // A device (capabilities 2 and 5) whose transfer is named "vistrane" and has the
    // type given (none when empty).
    Device MakeDevice(const std::wstring& serialNumber,
                      const std::wstring& transferType = L"vistrane",
                      std::vector<std::wstring> acceptedTypes = {L"*"},
                      const std::wstring& productCode = L"PC-1");
    // The "vistrane" transfer of a device configured already, and its control.
    Device FindDevice(const std::wstring& serialNumber);

    // Files in the scratch folder: a well-formed JPEG or PNG (optionally naming albums),
    // and a file whose bytes are no image.
    std::wstring WriteJpeg(const std::string& name, const std::vector<std::string>& albums = {});
    std::wstring WritePng(const std::string& name, const std::vector<std::string>& albums = {});
    std::wstring WriteBytes(const std::string& name, const std::string& bytes);

    // Stored records: an image item (a "File": it has a URI), a plain item, a link.
    CComPtr<IKItem> StoreImage(IKDataStore* piDS, const std::wstring& guid,
                               const std::wstring& path, const std::wstring& itemType = kJpegType);
    CComPtr<IKItem> StorePlain(IKDataStore* piDS, const std::wstring& guid,
                               const std::wstring& itemType);
    CComPtr<IKItem> StoreLink(IKDataStore* piDS, const std::wstring& guid, const std::wstring& from,
                              const std::wstring& to, const std::wstring& relation = L"");
};

}  // namespace k2xtest
