// Child processes for the backends: started with posix_spawnp as a clean
// process, their pipes drained and their exit awaited through a pidfd, all on
// the executor of the awaiting coroutine. No SIGCHLD handler, no waitpid(-1):
// only our own children are ever reaped, so Python's subprocess keeps working.
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/method_input.h"
#include "backend/unique_fd.h"
#include "command.h"

namespace quorvane {

struct SpawnSpec {
  // Given: `given_fd` (a MethodInput's socket, for one; not owned, and kept
  // open by the caller until the child has started).
  enum class Input { Inherit, Null, Given };
  enum class Output { Pipe, Null };
  // What happens to a child whose collecting operation is abandoned
  // (cancelled or destroyed) before it exited: it is always reaped later.
  // KillGroup kills its whole process group: the child, when it leads one of
  // its own (`own_group`, or a starter that makes it so), and whatever it
  // started in it.
  enum class Abandon { LeaveRunning, Kill, KillGroup };

  std::vector<std::string> argv;  // argv[0] is the program, searched in PATH
  Input input = Input::Inherit;
  int given_fd = -1;
  Output output = Output::Pipe;
  Abandon abandon = Abandon::LeaveRunning;
  // The child leads a process group of its own (it then no longer gets the
  // terminal's Ctrl-C with ours).
  bool own_group = false;
  // Called on the collecting executor with all of standard output read so
  // far, each time more arrives: for callers that must act on the first
  // words of a child still running.
  std::function<void(std::string_view)> on_stdout = {};
  // The same for the error output.
  std::function<void(std::string_view)> on_stderr = {};
  // Called once the child has started, and when its collection is abandoned
  // while it runs, before it is killed or left to run.
  std::function<void()> on_started = {};
  std::function<void()> on_abandon = {};
};

// Starts a child in some other way than posix_spawnp of `spec.argv`: with
// `out_fd` and `err_fd` (or /dev/null, for Output::Null, when they are -1) as
// its standard output and error and standard input as `spec` says. Returns 0
// and sets `pid` (a child of this process, unreaped), or returns the errno of
// the failure, with no child left behind.
using ChildStarter = std::function<int(const SpawnSpec& spec, int out_fd, int err_fd, pid_t& pid)>;

// Where a child could not be run or followed, with the errno of the failure.
// Cancelled: the caller gave up before the child ended (what was collected
// is incomplete, and the child was killed or left running as asked).
struct ChildFailure {
  enum class Stage { Start, Pipes, Read, Wait, Cancelled };
  Stage stage;
  int error;
};

struct ChildOutcome {
  RawOutput output;     // exit_code -1 when the child ended without an exit status
  int term_signal = 0;  // the signal that ended it, then
  std::optional<ChildFailure> failure;
};

// Makes `input`'s socket the child's standard input (Input::Given), hands it
// the child's error output as it arrives, drops our copy of the child's end
// once it started, and stops the input when the child is given up; no input
// leaves `spec` as it is.
void give_input(SpawnSpec& spec, MethodInput* input);

// Runs the child to its exit, reading both pipes to end of file at the same
// time as it waits, so a child filling one pipe never stalls.
asio::awaitable<ChildOutcome> run_child(const SpawnSpec& spec);
// The same for a child that `start` starts.
asio::awaitable<ChildOutcome> run_child(const SpawnSpec& spec, const ChildStarter& start);

// "{strerror} (os error {n})".
std::string os_error_text(int error);

}  // namespace quorvane
