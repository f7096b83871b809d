// The buffer's copy operation, shared by every buffer kind.
#include "common/JBuf.h"

#include <cstring>

#include "common/JException.h"

void CJBuf::Copy(const void* source, LONG size) {
    JTRY {
        // A negative size would leave no block to copy into.
        if (size < 0 || (size > 0 && !source)) JTHROW_CODE(ERR_INVALID_PARAMETER, L"CJBuf::Copy");
        Free();
        Alloc(size);
        CJLockHolder hold(*this);
        if (size > 0) std::memcpy(GetData(), source, static_cast<std::size_t>(size));
    }
    JCATCH(L"CJBuf::Copy")
}
