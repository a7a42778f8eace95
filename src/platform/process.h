// Ending the process on purpose.
#pragma once

namespace svx::platform {

// Ends the process at once with `status`, after what was logged has reached stderr. Static
// destructors do not run: the dispatcher's pool threads are never joined and may still be using
// objects that those destructors would tear down. Files the system keeps are written through (or
// atomically), so nothing is lost by skipping them.
[[noreturn]] void exitProcess(int status);

}  // namespace svx::platform
