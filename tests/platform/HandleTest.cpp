/*
 * Checks how the handle table shares ownership of kernel objects and how it rejects handles that
 * are closed or of another type. Probe reports its own destruction through a flag, and Other
 * serves as the unrelated type.
 */
#include <gtest/gtest.h>

#include <memory>

#include "platform/Win32.h"

namespace {

struct Probe : platform::KernelObject {
    explicit Probe(bool* destroyed) : m_destroyed(destroyed) {}
    ~Probe() override { *m_destroyed = true; }
    // Borrowed: the flag must outlive the object, as the destructor writes to it.
    bool* m_destroyed;
};
struct Other : platform::KernelObject {};

TEST(HandleTable, ObjectOutlivesItsHandleWhileSomeoneHoldsIt) {
    bool destroyed = false;
    HANDLE h = platform::InsertHandle(std::make_shared<Probe>(&destroyed));
    auto held = platform::LookupHandleAs<Probe>(h);
    ASSERT_TRUE(held);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(destroyed);
    // Closing the handle dropped the table's reference, so this is the last one.
    held.reset();
    EXPECT_TRUE(destroyed);
}

TEST(HandleTable, ClosedOrForeignHandlesFailWithInvalidHandle) {
    HANDLE h = platform::InsertHandle(std::make_shared<Other>());
    // Cleared first, so the error code checked below must come from the next call.
    SetLastError(0);
    EXPECT_FALSE(platform::LookupHandleAs<Probe>(h));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CloseHandle(h));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
}

TEST(HandleTable, HandleValuesAreNeverReused) {
    HANDLE a = platform::InsertHandle(std::make_shared<Other>());
    CloseHandle(a);
    HANDLE b = platform::InsertHandle(std::make_shared<Other>());
    EXPECT_NE(a, b);
    CloseHandle(b);
}

}  // namespace
