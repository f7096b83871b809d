// Helpers of the kernel tests: threads that run a lambda, and handles that close
// themselves.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "platform/Win32.h"

namespace kerneltest {

// Owns a handle and closes it at the end of the scope.
class ScopedHandle {
public:
    explicit ScopedHandle(HANDLE handle = nullptr) : m_handle(handle) {}
    ~ScopedHandle() { Close(); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ScopedHandle(ScopedHandle&& other) noexcept
        : m_handle(std::exchange(other.m_handle, nullptr)) {}

    HANDLE get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }
    void Close() {
        if (m_handle) CloseHandle(std::exchange(m_handle, nullptr));
    }

private:
    HANDLE m_handle;
};

// Starts a thread running body; its result is the thread's exit code.
inline HANDLE StartThread(std::function<DWORD()> body, DWORD flags = 0, DWORD* threadId = nullptr) {
    auto* start = new std::function<DWORD()>(std::move(body));
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID parameter) -> DWORD {
            auto* run = static_cast<std::function<DWORD()>*>(parameter);
            DWORD result = (*run)();
            delete run;
            return result;
        },
        start, flags, threadId);
    if (!thread) delete start;
    return thread;
}

// Waits for the thread to end (failing the test after the time-out) and gives its exit
// code.
inline DWORD JoinThread(HANDLE thread, DWORD milliseconds = 10000) {
    EXPECT_EQ(WaitForSingleObject(thread, milliseconds), WAIT_OBJECT_0);
    DWORD code = 0xDEADBEEF;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    return code;
}

// Long enough that a wait that should be released never reaches it.
constexpr DWORD kLongWait = 10000;

}  // namespace kerneltest
