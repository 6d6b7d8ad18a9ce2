// Starting a command inside another process's namespaces (a container's),
// without its engine: what the engine would set up for an exec, read once,
// applied in the child before it executes the program.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "backend/child.h"
#include "backend/container_config.h"

namespace quorvane {

struct EnterPlan {
  int pidfd = -1;    // the container's first process; its namespaces are joined
  int root_fd = -1;  // its root directory (O_PATH)
  std::string working_dir;
  ExecUser user;
  std::vector<std::string> env;        // KEY=VALUE, as the program gets them
  std::vector<std::string> path_dirs;  // the program's PATH, searched in order
  std::optional<std::vector<int>> effective_caps;
  std::optional<std::vector<int>> bounding_caps;
  int last_cap = 40;  // the kernel's highest capability number
  std::vector<ResourceLimit> limits;
};

// A ChildStarter: starts `spec.argv` inside the plan's container as the
// plan's user. The child is a child of this process (so it is followed and
// killed like any other), in the container's PID namespace. A program that
// cannot be executed is reported as its errno, as posix_spawnp reports it;
// ESRCH: the container's first process is gone.
int start_entered(const EnterPlan& plan, const SpawnSpec& spec, int out_fd, int err_fd, pid_t& pid);

}  // namespace quorvane
