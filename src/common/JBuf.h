// CJBuf, the abstract byte buffer with a 64-bit size, and CJBufMalloc, its one
// implementation on the C heap. A buffer belongs to one thread at a time: its lock
// operations do nothing (a shared derived buffer would implement them).
#pragma once

#include "common/JLock.h"

class CJBuf : public CJLock {
public:
    bool Lock() override { return true; }
    void Unlock() override {}
    virtual ~CJBuf() = default;

    // A negative size leaves the buffer empty and returns null; 0 gives an empty block.
    virtual BYTE* Alloc(LONGLONG size) = 0;
    virtual BYTE* Realloc(LONGLONG size) = 0;
    virtual BYTE* GetData() = 0;
    virtual void Free() = 0;
    virtual LONGLONG GetSize() = 0;

    // Replaces the content by size bytes from source (a negative size raises 1010).
    void Copy(const void* source, LONG size);
};

class CJBufMalloc : public CJBuf {
public:
    CJBufMalloc() = default;
    // A failed allocation is logged and leaves the buffer empty.
    explicit CJBufMalloc(LONGLONG size);
    ~CJBufMalloc() override;
    CJBufMalloc(const CJBufMalloc&) = delete;
    CJBufMalloc& operator=(const CJBufMalloc&) = delete;

    BYTE* Alloc(LONGLONG size) override;
    BYTE* Realloc(LONGLONG size) override;
    BYTE* GetData() override { return m_pData; }
    void Free() override;
    LONGLONG GetSize() override { return m_nSize; }

private:
    BYTE* m_pData = nullptr;
    LONGLONG m_nSize = 0;
};
