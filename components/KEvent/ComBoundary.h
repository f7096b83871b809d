// The one way the module's COM methods keep C++ exceptions inside: each body runs
// through ComBoundary, which turns what escapes into an HRESULT.
#pragma once

#include <new>

#include "platform/Types.h"

namespace kevent {

template <class Body>
HRESULT ComBoundary(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

}  // namespace kevent
