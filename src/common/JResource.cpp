// Module resources into buffers: the bytes unchanged, no terminator added.
#include "common/JResource.h"

#include "common/JException.h"

void CJResource::LoadBinaryResource(HMODULE module, LPCWSTR name, LPCWSTR type, CJBuf& buffer) {
    JTRY {
        HRSRC resource = FindResourceW(module, name, type);
        if (!resource) JTHROW_WIN32(GetLastError(), L"CJResource::LoadBinaryResource");
        HGLOBAL loaded = LoadResource(module, resource);
        if (!loaded) JTHROW_WIN32(GetLastError(), L"CJResource::LoadBinaryResource");
        DWORD size = SizeofResource(module, resource);
        const void* data = LockResource(loaded);
        // Data that cannot be locked is a failure, never a silently unchanged buffer.
        if (!data) {
            DWORD error = GetLastError();
            JTHROW_WIN32(error ? error : ERROR_RESOURCE_DATA_NOT_FOUND, L"CJResource::LoadBinaryResource");
        }
        buffer.Copy(data, static_cast<LONG>(size));
    }
    JCATCH(L"CJResource::LoadBinaryResource")
}
