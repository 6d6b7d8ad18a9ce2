// The backend of local hosts: every command is a child of this process.
#pragma once

#include "backend/backend.h"

namespace quorvane {

class LocalBackend final : public Backend {
 public:
  Op<RawOutput> execute(const std::string& program, std::span<const std::string> args,
                        const MethodTalk* talk) override;
  // Ends the command and everything it started: it runs in a process group
  // of its own, killed whole when the time is up.
  Op<RawOutput> execute_within(const std::string& program, std::span<const std::string> args,
                               const MethodTalk* talk,
                               std::chrono::duration<double> limit) override;
};

}  // namespace quorvane
