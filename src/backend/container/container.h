// The backend of "podman://" and "docker://" hosts: commands run inside a
// running container, through the engine's `exec`, or, when we may (root, the
// same user namespace, the engine reports enough), by entering the
// container's namespaces directly, which costs a local spawn instead of an
// engine round trip.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "backend/container/enter.h"
#include "connection_string.h"

namespace quorvane {

class ContainerBackend final : public Backend {
 public:
  // Inspects the container (one engine call) and prepares the direct way in
  // when the target allows it. An unknown or stopped container, or one whose
  // namespaces must be entered and cannot be, is a Connection error.
  static Op<std::unique_ptr<Backend>> connect(ContainerTarget target);

  ContainerBackend(ContainerTarget target, std::vector<std::string> configured_env,
                   std::unique_ptr<EnterPlan> plan);
  ~ContainerBackend() override;

  Op<RawOutput> execute(const std::string& program, std::span<const std::string> args,
                        const MethodTalk* talk) override;

 private:
  Op<RawOutput> execute_entered(const std::string& program, std::span<const std::string> args,
                                const MethodTalk* talk);
  Op<RawOutput> execute_through_engine(const std::string& program,
                                       std::span<const std::string> args, const MethodTalk* talk);
  Op<RawOutput> engine_exec(const std::string& program, std::span<const std::string> args,
                            const MethodTalk* talk);
  // `interactive`: the engine passes its standard input on (`exec -i`).
  std::vector<std::string> engine_exec_argv(const std::string& program,
                                            std::span<const std::string> args, bool wrapped,
                                            bool interactive) const;

  ContainerTarget target_;
  std::string engine_;
  // The shell words that report the program's pid, then become it; they
  // restore what the shell itself adds to the environment.
  std::string wrapper_;
  std::string exec_failed_marker_;
  std::unique_ptr<EnterPlan> plan_;  // null: through the engine only
  // The container has no /bin/sh for the wrapper: programs are executed
  // bare, and a cancel stops only our engine client.
  std::atomic<bool> no_shell_{false};
};

}  // namespace quorvane
