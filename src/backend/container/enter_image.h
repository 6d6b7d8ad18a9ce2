// The entry program (src/backend/container/enter/), carried inside the module and run
// from a sealed memory file, so every build of the module (the installed
// wheel, build trees, sanitizer builds) runs the one built with it and finds
// nothing on disk that anybody could replace.
#pragma once

namespace quorvane {

// A close-on-exec descriptor of a sealed, executable memory file holding the
// entry program, made once per process (again if it was closed, say by a
// forked child's tidying); -errno when none can be made. Never below 8, so a
// spawn can place the descriptors the entry program expects without
// overwriting it.
int entry_program_fd();

}  // namespace quorvane
