// Cancelled operations still at work: an operation whose caller has given up
// goes on to stop what it started (a remote program, a program in a
// container), which takes it a little while after the caller has moved on.
// The interpreter's exit waits for them, for a while, before it stops the
// runtime they run on and closes the masters they stop programs through.
// Counted per process: a child after fork() starts with none.
#pragma once

#include <chrono>

namespace quorvane {

namespace cancels_in_flight {

// A cancel has been asked for; hand what this returns to end() once the
// cancelled operation has ended.
unsigned begin();
void end(unsigned ticket);
// Waits until no cancel of this process is in flight, or until `deadline`;
// true when none is.
bool wait_until(std::chrono::steady_clock::time_point deadline);

}  // namespace cancels_in_flight

}  // namespace quorvane
