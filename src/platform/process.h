// Ending the process on purpose, and starting helper programs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"

namespace svx::platform {

// Ends the process at once with `status`, after what was logged has reached stderr. Static
// destructors do not run: the dispatcher's pool threads are never joined and may still be using
// objects that those destructors would tear down. Files the system keeps are written through (or
// atomically), so nothing is lost by skipping them.
[[noreturn]] void exitProcess(int status);

// Starts the program at `executable` (that exact file: no search path, no shell, so no character
// of the path or of an argument has a meaning of its own) with `arguments` after its name, its
// standard input from /dev/null, and returns without waiting for it. A thread of its own reaps the
// child when it ends, so no zombie is left behind. An error when the program cannot be started.
Result<void> spawnDetachedProcess(const std::filesystem::path& executable,
                                  const std::vector<std::string>& arguments);

// Starts a program as spawnDetachedProcess does, but only one that no user but root and this
// process's can have put there or changed: `executable` (absolute) is opened without following a
// link and must be a regular file owned by root or this user and not writable by group or others,
// in a directory that is the same. The descriptor so checked is what runs (execveat), so the file
// cannot be swapped between the check and the start. Errors carry the errno value: ENOENT when
// there is no such program, EACCES with the reason when it is refused.
Result<void> spawnDetachedTrustedProgram(const std::filesystem::path& executable,
                                         const std::vector<std::string>& arguments);

}  // namespace svx::platform
