// thread_exit ended|running: loads the slot module, starts kThreads threads that each
// touch the module's thread-local slot and wait for one release, releases them all, waits
// for every handle and returns from main at once, while the threads may still be tearing
// down.
//   ended    nothing else runs at exit.
//   running  one more thread, which never touches the slot, still waits at exit.
// Prints nothing and exits with 0; a crash, a sanitizer report or a hang at exit is the
// failure the tests look for.
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/Win32.h"

namespace {

constexpr int kThreads = 48;

using SlotFunction = int* (*)();

struct Start {
    SlotFunction slot;
    HANDLE release;
    int value;
};

DWORD WINAPI TouchAndWait(LPVOID parameter) {
    auto* start = static_cast<Start*>(parameter);
    *start->slot() = start->value;
    WaitForSingleObject(start->release, INFINITE);
    return 0;
}

DWORD WINAPI WaitForever(LPVOID parameter) {
    WaitForSingleObject(static_cast<HANDLE>(parameter), INFINITE);
    return 0;
}

int Fail(const char* what) {
    std::fprintf(stderr, "thread_exit: %s (error %lu)\n", what,
                 static_cast<unsigned long>(GetLastError()));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool running = argc == 2 && std::strcmp(argv[1], "running") == 0;
    if (argc != 2 || (!running && std::strcmp(argv[1], "ended") != 0)) {
        std::fputs("usage: thread_exit ended|running\n", stderr);
        return 2;
    }
    std::vector<wchar_t> path(THREAD_EXIT_SLOT, THREAD_EXIT_SLOT + std::strlen(THREAD_EXIT_SLOT));
    path.push_back(L'\0');
    HMODULE module = LoadLibraryW(path.data());
    if (!module) return Fail("cannot load the slot module");
    auto slot = reinterpret_cast<SlotFunction>(GetProcAddress(module, "ThreadExitSlot"));
    if (!slot) return Fail("the slot module has no slot");

    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!release || !never) return Fail("cannot create the events");
    if (running && !CreateThread(nullptr, 0, &WaitForever, never, 0, nullptr))
        return Fail("cannot start the waiting thread");
    std::vector<Start> starts(kThreads);
    std::vector<HANDLE> threads;
    for (int i = 0; i < kThreads; ++i) {
        starts[i] = {slot, release, i};
        HANDLE thread = CreateThread(nullptr, 0, &TouchAndWait, &starts[i], 0, nullptr);
        if (!thread) return Fail("cannot start a thread");
        threads.push_back(thread);
    }
    SetEvent(release);
    if (WaitForMultipleObjects(DWORD(threads.size()), threads.data(), TRUE, 60000) != WAIT_OBJECT_0)
        return Fail("the threads did not end");
    for (HANDLE thread : threads) CloseHandle(thread);
    return 0;
}
