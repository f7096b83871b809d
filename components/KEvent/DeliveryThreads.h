// The delivery threads of this module. A dispatcher never joins its own thread (its last
// release may happen on that very thread, and a sink may keep it busy long after), so
// the module keeps every thread it starts and joins each one once its work is done. That
// lets DllCanUnloadNow refuse while any thread may still be running the module's code,
// and lets the process exit end every thread before the modules it calls into are
// destroyed. Any thread may call.
#pragma once

#include <functional>

namespace kevent {

// Runs body on a new thread of the module. stop, called at process exit from another
// thread, asks the body to return soon (it may be called after the body returned).
// Throws std::system_error or std::bad_alloc when no thread can be started.
void StartDeliveryThread(std::function<void()> body, std::function<void()> stop);

// Joins every thread whose body has returned; true when no thread is left.
bool JoinFinishedDeliveryThreads();

}  // namespace kevent
