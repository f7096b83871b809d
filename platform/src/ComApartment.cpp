// Apartments. Every class here is free-threaded and nothing is marshalled, so an
// apartment is only bookkeeping: the per-thread initialisation count and mode, which
// decide the answers of CoInitializeEx, and the number of threads in the multithreaded
// apartment, which decides whether an uninitialised thread may still use COM.
#include "ComApartment.h"

#include <atomic>

#include "platform/Com.h"

namespace {

std::atomic<int> g_threadsInMta{0};

struct ThreadApartment {
    unsigned count = 0;
    bool multithreaded = false;

    // A thread that ends without balancing its calls leaves the apartment anyway, so that
    // it does not keep the implicit multithreaded apartment alive for the others.
    ~ThreadApartment() {
        if (count > 0 && multithreaded) g_threadsInMta.fetch_sub(1);
    }
};

thread_local ThreadApartment t_apartment;

}  // namespace

namespace platform::detail {

bool ComUsableOnThisThread() {
    return t_apartment.count > 0 || g_threadsInMta.load() > 0;
}

}  // namespace platform::detail

HRESULT CoInitialize(LPVOID pvReserved) {
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
    if (pvReserved) return E_INVALIDARG;
    bool multithreaded = (dwCoInit & COINIT_APARTMENTTHREADED) == 0;
    ThreadApartment& apartment = t_apartment;
    if (apartment.count == 0) {
        apartment.count = 1;
        apartment.multithreaded = multithreaded;
        if (multithreaded) g_threadsInMta.fetch_add(1);
        return S_OK;
    }
    if (apartment.multithreaded != multithreaded) return RPC_E_CHANGED_MODE;
    ++apartment.count;
    return S_FALSE;
}

void CoUninitialize() {
    ThreadApartment& apartment = t_apartment;
    if (apartment.count == 0) return;
    if (--apartment.count == 0 && apartment.multithreaded) g_threadsInMta.fetch_sub(1);
}
