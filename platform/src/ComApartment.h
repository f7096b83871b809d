// The apartment state that activation consults: the implicit multithreaded apartment
// lets a thread that never initialised COM use it while any thread of the process is in
// the multithreaded apartment.
#pragma once

namespace platform::detail {

// Whether the calling thread may use COM now (it initialised COM, or some thread of the
// process is in the multithreaded apartment).
bool ComUsableOnThisThread();

}  // namespace platform::detail
