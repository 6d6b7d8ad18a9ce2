// Starting a command inside another process's namespaces (a container's),
// without its engine: what the engine would set up for an exec, read once,
// then applied for each command by the entry program (src/backend/container/enter/),
// a separate static program that never shares this process's memory.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "backend/child.h"
#include "backend/container/container_config.h"
#include "backend/container/enter/protocol.h"
#include "backend/unique_fd.h"

namespace quorvane {

struct EnterPlan {
  UniqueFd pidfd;    // the container's first process, whose namespaces are joined
  UniqueFd root_fd;  // its root directory (O_PATH)
  std::string working_dir;
  ExecUser user;
  std::vector<std::string> env;        // KEY=VALUE, as the program gets them
  std::vector<std::string> path_dirs;  // the program's PATH, searched in order
  std::optional<std::vector<int>> effective_caps;
  std::optional<std::vector<int>> bounding_caps;
  int last_cap = 40;  // the kernel's highest capability number
  std::vector<ResourceLimit> limits;
  // The entry program's arguments for all of the above, made once.
  std::vector<std::string> entry_words;
};

// Fills `plan.entry_words` from the rest of the plan.
void prepare_entry_words(EnterPlan& plan);

// Where starting a program failed, and the errno of the failure.
struct EnterFailure {
  enter::Stage stage;
  int error;
};

// What one start leaves for after: why it failed, or (once the program has
// been reaped) whether it failed before its execve.
class EnterStart {
 public:
  EnterStart() = default;
  EnterStart(const EnterStart&) = delete;
  EnterStart& operator=(const EnterStart&) = delete;
  // Reaps the entry program, which exits as soon as it has reported: by the
  // time the command is over, it long has.
  ~EnterStart();

  std::optional<EnterFailure> failure;  // set when start_entered failed
  // The program's own report, read once it has ended: nothing when its
  // execve succeeded (or it was killed before it could say).
  std::optional<EnterFailure> program_failure();

 private:
  friend int start_entered(const EnterPlan&, const SpawnSpec&, int, int, pid_t&, EnterStart&);
  UniqueFd program_report_;  // non-blocking read end
  pid_t entry_ = -1;         // the entry program, once it has reported the program's pid
};

// A ChildStarter: starts `spec.argv` inside the plan's container as the
// plan's user. The program is a child of this process (so it is followed
// and killed like any other), in the container's PID namespace. Returns 0
// once the program exists (a failure before its execve is reported later,
// through `start`), or the errno of a failure, with `start.failure` saying
// where; ESRCH at Stage::Join: the container's first process is gone.
int start_entered(const EnterPlan& plan, const SpawnSpec& spec, int out_fd, int err_fd, pid_t& pid,
                  EnterStart& start);

// What a stage was doing, for a note ("setting the groups").
const char* enter_stage_words(enter::Stage stage);

}  // namespace quorvane
