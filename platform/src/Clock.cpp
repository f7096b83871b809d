// Sleeps, tick counts and the performance counter, over the POSIX clocks. Tick counts use
// the boot-time clock, which like the Windows tick count goes on while the system is
// suspended; the performance counter counts nanoseconds of the monotonic clock.
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Kernel.h"

namespace {

ULONGLONG Nanoseconds(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return ULONGLONG(now.tv_sec) * 1'000'000'000ull + ULONGLONG(now.tv_nsec);
}

}  // namespace

void Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == INFINITE) {
        for (;;) ::pause();
    }
    // Zero gives up the rest of the time slice and returns at once when nothing else is
    // ready; a zero nanosleep would wait for the timer's slack instead.
    if (dwMilliseconds == 0) {
        ::sched_yield();
        return;
    }
    timespec left{time_t(dwMilliseconds / 1000), long(dwMilliseconds % 1000) * 1'000'000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

DWORD SleepEx(DWORD dwMilliseconds, BOOL) {
    Sleep(dwMilliseconds);
    return 0;
}

ULONGLONG GetTickCount64() {
    return Nanoseconds(CLOCK_BOOTTIME) / 1'000'000ull;
}

DWORD GetTickCount() {
    return static_cast<DWORD>(GetTickCount64());
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
    if (!lpPerformanceCount) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    lpPerformanceCount->QuadPart = static_cast<LONGLONG>(Nanoseconds(CLOCK_MONOTONIC));
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
    if (!lpFrequency) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    lpFrequency->QuadPart = 1'000'000'000;
    return TRUE;
}
