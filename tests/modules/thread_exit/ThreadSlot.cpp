// The module's one thread-local slot; a thread's block of it is made on first touch.
namespace {
thread_local int t_slot = 0;
}  // namespace

extern "C" __attribute__((visibility("default"))) int* ThreadExitSlot() {
    return &t_slot;
}
