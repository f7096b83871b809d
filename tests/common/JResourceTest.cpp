/*
 * Checks that a binary resource embedded in the test module is copied byte for byte into a CJBuf,
 * and that its type must match in kind as well as in name. Resource 4 is stored under the string
 * type RT_RCDATA and resource 5 under the numeric one, so swapping the types must miss.
 */
#include "common/JResource.h"

#include <gtest/gtest.h>

#include "common/JException.h"

namespace {

HMODULE ThisModule() {
    // The static object lies inside this binary's image, so its address identifies the module that
    // carries the test resources.
    static const int anchor = 0;
    return platform::ModuleOfAddress(&anchor);
}

std::string Bytes(CJBuf& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer.GetData()), static_cast<std::size_t>(buffer.GetSize()));
}

TEST(CJResource, LoadsTheBytesByStringTypeOrNumericType) {
    CJBufMalloc buffer;
    CJResource::LoadBinaryResource(ThisModule(), MAKEINTRESOURCEW(4), L"RT_RCDATA", buffer);
    EXPECT_EQ(Bytes(buffer), "<schema name=\"test\"/>");  // unchanged, no terminator added
    CJResource::LoadBinaryResource(ThisModule(), MAKEINTRESOURCEW(5), RT_RCDATA, buffer);
    EXPECT_EQ(Bytes(buffer), "raw");
}

TEST(CJResource, TheTypeNamedRtRcdataIsNotTheNumericTypeAndAMissLeavesTheBufferAsItWas) {
    CJBufMalloc buffer;
    buffer.Copy("keep", 4);
    try {
        CJResource::LoadBinaryResource(ThisModule(), MAKEINTRESOURCEW(4), RT_RCDATA, buffer);
        FAIL();
    } catch (const CJException& e) {
        EXPECT_EQ(e.GetHRESULT(), HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND));
    }
    // The type exists in both swapped lookups, so the error concerns the name; only the unknown
    // type below reports a missing type.
    try {
        CJResource::LoadBinaryResource(ThisModule(), MAKEINTRESOURCEW(5), L"RT_RCDATA", buffer);
        FAIL();
    } catch (const CJException& e) {
        EXPECT_EQ(e.GetHRESULT(), HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND));
    }
    try {
        CJResource::LoadBinaryResource(ThisModule(), MAKEINTRESOURCEW(4), L"NO_SUCH_TYPE", buffer);
        FAIL();
    } catch (const CJException& e) {
        EXPECT_EQ(e.GetHRESULT(), HRESULT_FROM_WIN32(ERROR_RESOURCE_TYPE_NOT_FOUND));
    }
    EXPECT_EQ(Bytes(buffer), "keep");
}

}  // namespace
