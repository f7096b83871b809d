// The C-heap buffer.
#include <cstdlib>
#include <limits>

#include "common/JBuf.h"
#include "common/JException.h"

namespace {
[[noreturn]] void ThrowOutOfMemory(LONG line) {
    throw CJException(GetErrorMessageText(ERROR_OUTOFMEMORY, 0), E_OUTOFMEMORY, JSOURCEFILE, line,
                      L"CJBufMalloc::Alloc");
}
// Refuses sizes that the cast to size_t would cut short: with 32 bits, 4294967312 would become 16.
// A negative size turns into a huge unsigned value and is refused as well.
bool Addressable(LONGLONG size) {
    return static_cast<unsigned long long>(size) <= std::numeric_limits<std::size_t>::max() / 2;
}
}  // namespace

CJBufMalloc::CJBufMalloc(LONGLONG size) {
    if (size <= 0) return;
    JTRY { Alloc(size); }
    JCATCH_LOG(L"CJBufMalloc::CJBufMalloc")
}

CJBufMalloc::~CJBufMalloc() {
    JTRY { Free(); }
    JCATCH_LOG(L"CJBufMalloc::~CJBufMalloc")
}

// The old block goes first, so a failure leaves the buffer empty. Size 0 still requests one byte,
// so that a null block can only mean failure.
BYTE* CJBufMalloc::Alloc(LONGLONG size) {
    JTRY {
        Free();
        if (size < 0) return nullptr;
        void* block = Addressable(size) ? std::malloc(size == 0 ? 1 : static_cast<std::size_t>(size)) : nullptr;
        if (!block) ThrowOutOfMemory(__LINE__);
        m_pData = static_cast<BYTE*>(block);
        m_nSize = size;
        return m_pData;
    }
    JCATCH(L"CJBufMalloc::Alloc")
}

// Keeps the content up to the smaller size, but the block may move, so pointers from an earlier
// GetData must be fetched again.
BYTE* CJBufMalloc::Realloc(LONGLONG size) {
    JTRY {
        if (size < 0) {
            Free();
            return nullptr;
        }
        void* block = Addressable(size) ? std::realloc(m_pData, size == 0 ? 1 : static_cast<std::size_t>(size)) : nullptr;
        if (!block) ThrowOutOfMemory(__LINE__);  // the old block and size stay
        m_pData = static_cast<BYTE*>(block);
        m_nSize = size;
        return m_pData;
    }
    JCATCH(L"CJBufMalloc::Realloc")
}

void CJBufMalloc::Free() {
    std::free(m_pData);
    m_pData = nullptr;
    m_nSize = 0;
}
