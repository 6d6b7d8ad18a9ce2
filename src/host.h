// HostInner: the state every handle, probe and in-flight call of one
// connection string shares: its backend, its runtime and the string itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "parse.h"
#include "runtime.h"

namespace quorvane {

class HostInner {
 public:
  HostInner(std::unique_ptr<Backend> backend, std::unique_ptr<HostRuntime> runtime,
            std::string connection_string)
      : connection_string_(std::move(connection_string)),
        runtime_(std::move(runtime)),
        backend_(std::move(backend)) {}

  // The one way a command reaches the host. Looks at nothing, not even the
  // exit status: callers judge that.
  Op<CommandOutput> execute(std::string program, std::vector<std::string> args) {
    QV_TRY(raw, co_await backend_->execute(program, args));
    co_return CommandOutput(std::move(raw.value()));
  }

  HostRuntime& runtime() { return *runtime_; }
  const std::string& connection_string() const { return connection_string_; }

 private:
  // Declared in reverse order of release: backend, then runtime, then text.
  std::string connection_string_;
  std::unique_ptr<HostRuntime> runtime_;
  std::unique_ptr<Backend> backend_;
};

using HostPtr = std::shared_ptr<HostInner>;

}  // namespace quorvane
