// The debugger output: there is no debugger to receive OutputDebugString here, so each
// text goes to a hook that tests install and, on request, to stderr. The hook is held in a
// shared pointer so that a writer calls it without holding the lock, and a hook that is
// replaced while another thread is inside it stays alive until that call returns.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/Host.h"
#include "platform/Message.h"

namespace {

std::mutex g_hookLock;  // guards g_hook; a leaf lock, never held while calling out
std::shared_ptr<const platform::DebugOutputHook> g_hook;

void Emit(std::wstring_view text) {
    std::shared_ptr<const platform::DebugOutputHook> hook;
    {
        std::lock_guard<std::mutex> lock(g_hookLock);
        hook = g_hook;
    }
    if (hook && *hook) (*hook)(text);
    const char* toStderr = std::getenv("CORVANE_DEBUG_OUTPUT");
    if (toStderr && std::strcmp(toStderr, "1") == 0) {
        std::string bytes = platform::ToUtf8(text);
        std::fwrite(bytes.data(), 1, bytes.size(), stderr);  // one call: lines stay whole
    }
}

}  // namespace

void OutputDebugStringW(LPCWSTR lpOutputString) {
    if (lpOutputString) Emit(lpOutputString);
}

void OutputDebugStringA(LPCSTR lpOutputString) {
    if (lpOutputString) Emit(platform::FromUtf8(lpOutputString));
}

namespace platform {

DebugOutputHook SetDebugOutputHook(DebugOutputHook hook) {
    auto next = hook ? std::make_shared<const DebugOutputHook>(std::move(hook)) : nullptr;
    std::lock_guard<std::mutex> lock(g_hookLock);
    std::shared_ptr<const DebugOutputHook> previous = std::exchange(g_hook, std::move(next));
    return previous ? *previous : DebugOutputHook();
}

}  // namespace platform
