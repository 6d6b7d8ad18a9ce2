// Child processes for the backends: started with posix_spawnp as a clean
// process, their pipes drained and their exit awaited through a pidfd, all on
// the executor of the awaiting coroutine. No SIGCHLD handler, no waitpid(-1):
// only our own children are ever reaped, so Python's subprocess keeps working.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "command.h"

namespace quorvane {

struct SpawnSpec {
  enum class Input { Inherit, Null };
  enum class Output { Pipe, Null };
  // What happens to a child whose collecting operation is abandoned
  // (cancelled or destroyed) before it exited: it is always reaped later.
  enum class Abandon { LeaveRunning, Kill };

  std::vector<std::string> argv;  // argv[0] is the program, searched in PATH
  Input input = Input::Inherit;
  Output output = Output::Pipe;
  Abandon abandon = Abandon::LeaveRunning;
};

// Where a child could not be run or followed, with the errno of the failure.
// Cancelled: the caller gave up before the child ended (what was collected
// is incomplete, and the child was killed or left running as asked).
struct ChildFailure {
  enum class Stage { Start, Pipes, Read, Wait, Cancelled };
  Stage stage;
  int error;
};

struct ChildOutcome {
  RawOutput output;  // exit_code -1 when the child ended without an exit status
  std::optional<ChildFailure> failure;
};

// Runs the child to its exit, reading both pipes to end of file at the same
// time as it waits, so a child filling one pipe never stalls.
asio::awaitable<ChildOutcome> run_child(const SpawnSpec& spec);

// "{strerror} (os error {n})".
std::string os_error_text(int error);

}  // namespace quorvane
