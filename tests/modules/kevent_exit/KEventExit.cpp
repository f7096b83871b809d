// kevent_exit exit|free: on the platform folder of CORVANE_PLATFORM_DIR (with KEvent and
// KItems registered), starts dispatchers whose delivery threads are still handing out
// and releasing items of KItems, then
//   exit  returns from main at once: half of the dispatchers were released (their
//         threads still deliver what is queued), half are kept (their threads wait).
//   free  releases everything and calls CoFreeUnusedLibraries until both modules are
//         unloaded; prints "unloaded", or "still loaded" and exits with 1 after 30 s.
// A crash or a sanitizer report is the failure the tests look for.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "KEventLib.h"
#include "KItemsLib.h"
#include "atl/Base.h"
#include "platform/Win32.h"

namespace {

constexpr int kDispatchers = 8;
constexpr int kEvents = 100;

// A sink of the program's own, never deleted (its count only counts), that looks into
// every item it receives: more calls into KItems from the delivery threads.
class Sink final : public IKEventSink {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid != IID_IUnknown && riid != IID_IDispatch && riid != IID_IKEventSink) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IKEventSink*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    STDMETHODIMP_(ULONG) Release() override { return --m_refs; }
    STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                        UINT*) override {
        if (!params || params->cArgs != 1 || params->rgvarg[0].vt != VT_UNKNOWN) return E_INVALIDARG;
        CComQIPtr<IKItem> item(params->rgvarg[0].punkVal);
        CComPtr<IKProperties> properties;
        if (item) item->get_Properties(&properties);
        return S_OK;
    }

private:
    std::atomic<ULONG> m_refs{0};
};

bool Loaded(const wchar_t* name) {
    return GetModuleHandleW(name) != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || (std::strcmp(argv[1], "exit") != 0 && std::strcmp(argv[1], "free") != 0)) {
        std::fprintf(stderr, "usage: kevent_exit exit|free\n");
        return 2;
    }
    const bool bFree = std::strcmp(argv[1], "free") == 0;
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
    static auto* sink = new Sink;
    // Reachable to the end, so that the dispatchers kept at exit are no leak.
    static auto* kept = new std::vector<IKEventDispatcher*>;
    for (int d = 0; d < kDispatchers; ++d) {
        IKEventDispatcher* dispatcher = nullptr;
        if (FAILED(CoCreateInstance(CLSID__KEventDispatcher, nullptr, CLSCTX_ALL,
                                    IID_IKEventDispatcher, reinterpret_cast<void**>(&dispatcher))))
            return 4;
        if (FAILED(dispatcher->AddListener(sink, 1))) return 5;
        for (int e = 0; e < kEvents; ++e) {
            IKItem* item = nullptr;
            if (FAILED(CoCreateInstance(CLSID_KItem, nullptr, CLSCTX_ALL, IID_IKItem,
                                        reinterpret_cast<void**>(&item))))
                return 6;
            VARIANT event;
            event.vt = VT_UNKNOWN;
            event.punkVal = item;
            HRESULT hr = dispatcher->DispatchEvent(event);
            item->Release();  // from now on only the delivery thread holds it
            if (FAILED(hr)) return 7;
        }
        if (bFree || d % 2 == 0)
            dispatcher->Release();
        else
            kept->push_back(dispatcher);
    }
    if (!bFree) return 0;  // with the deliveries in flight

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Loaded(L"KItems.so") || Loaded(L"KEvent.so")) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::printf("still loaded\n");
            return 1;
        }
        CoFreeUnusedLibraries();
    }
    std::printf("unloaded\n");
    CoUninitialize();
    return 0;
}
