// Whether a process (a master connection, not our child) has exited or has
// begun to, from /proc, without waiting for its pidfd to say so: a dying
// process closes its descriptors before its pidfd becomes readable.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace quorvane {

// The pid a pidfd refers to (the "Pid:" line of /proc/self/fdinfo), or 0
// when it cannot be had (-1 there: the process is gone).
pid_t pid_of_pidfd(int pidfd);

// A /proc/PID/stat line shows a process that has exited (a zombie, or dead)
// or that has begun to exit (PF_EXITING in its flags: set at the very start
// of the kernel's exit, before its descriptors are closed). False for text
// that does not parse.
bool stat_shows_exit(std::string_view stat);

// The process with this pid is gone, or has exited or begun to (as above).
// False when /proc cannot tell (it cannot be read for another reason).
bool process_exiting(pid_t pid);

}  // namespace quorvane
