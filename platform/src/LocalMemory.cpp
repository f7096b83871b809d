// The local heap of Win32 (LocalAlloc and friends) over malloc. Each block carries a small
// header with its size and a tag, so that LocalSize is exact and LocalFree can refuse a
// pointer that no LocalAlloc handed out instead of corrupting the heap.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/Error.h"
#include "platform/Message.h"

namespace {

constexpr std::uint64_t kTag = 0x4C4F43414C4D454Dull;  // "LOCALMEM"

struct alignas(16) Header {
    std::uint64_t tag;
    std::size_t size;
};

Header* HeaderOf(HLOCAL hMem) {
    return static_cast<Header*>(hMem) - 1;
}

}  // namespace

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    if (uBytes > SIZE_MAX - sizeof(Header)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + uBytes));
    if (!header) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    header->tag = kTag;
    header->size = uBytes;
    if (uFlags & LMEM_ZEROINIT) std::memset(header + 1, 0, uBytes);
    return header + 1;
}

HLOCAL LocalFree(HLOCAL hMem) {
    if (!hMem) return nullptr;
    Header* header = HeaderOf(hMem);
    if (header->tag != kTag) {
        SetLastError(ERROR_INVALID_HANDLE);
        return hMem;
    }
    header->tag = 0;  // a second LocalFree of the block is refused, not a double free
    std::free(header);
    return nullptr;
}

LPVOID LocalLock(HLOCAL hMem) {
    if (!hMem || HeaderOf(hMem)->tag != kTag) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return hMem;
}

BOOL LocalUnlock(HLOCAL hMem) {
    // Fixed memory is never locked: FALSE with NO_ERROR, as Win32 answers for it.
    SetLastError(hMem && HeaderOf(hMem)->tag == kTag ? NO_ERROR : ERROR_INVALID_HANDLE);
    return FALSE;
}

SIZE_T LocalSize(HLOCAL hMem) {
    if (!hMem || HeaderOf(hMem)->tag != kTag) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return HeaderOf(hMem)->size;
}
