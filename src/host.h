// HostInner: the state every handle, probe and in-flight call of one
// connection string shares: its backend, its runtime and the string itself.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "command_log.h"
#include "parse.h"
#include "runtime.h"

namespace quorvane {

class HostInner {
 public:
  HostInner(std::unique_ptr<Backend> backend, std::unique_ptr<HostRuntime> runtime,
            std::string connection_string, std::optional<double> command_timeout = {})
      : connection_string_(std::move(connection_string)),
        command_timeout_(command_timeout),
        runtime_(std::move(runtime)),
        backend_(std::move(backend)) {}

  // The one way a command reaches the host. Looks at nothing, not even the
  // exit status: callers judge that. Whatever fails later, from the output or
  // here, names the command that ran. A command runs at most `timeout`
  // seconds, else the host's command timeout, else without a limit.
  Op<CommandOutput> execute(std::string program, std::vector<std::string> args,
                            std::optional<double> timeout = {}) {
    const std::optional<double> limit = timeout ? timeout : command_timeout_;
    const bool logged = g_command_log_wanted.load(std::memory_order_relaxed);
    const auto started =
        logged ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    // Each co_await in a statement of its own: g++ 12 may evaluate both
    // arms of a conditional expression that awaits.
    Result<RawOutput> raw;
    if (limit) {
      raw = co_await backend_->execute_within(program, args, std::chrono::duration<double>(*limit));
    } else {
      raw = co_await backend_->execute(program, args);
    }
    if (logged) log_command(program, args, raw, std::chrono::steady_clock::now() - started);
    if (!raw.ok()) {
      BackendError& error = raw.error();
      if (error.command_line.empty()) error.command_line = quoted_command_line(program, args);
      if (error.kind == BackendError::Kind::Timeout) error.detail = backend_->left_after_timeout();
      co_return std::move(error);
    }
    co_return CommandOutput(std::move(raw.value()), std::move(program), std::move(args));
  }

  HostRuntime& runtime() const { return *runtime_; }
  // Keeps the command's record for the command log.
  void log_command(const std::string& program, const std::vector<std::string>& args,
                   const Result<RawOutput>& raw, std::chrono::duration<double> duration) const {
    keep_command_record(command_record(connection_string_, program, args, raw, duration));
  }
  const std::string& connection_string() const { return connection_string_; }

 private:
  // Declared in reverse order of release: backend, then runtime, then text.
  std::string connection_string_;
  std::optional<double> command_timeout_;
  std::unique_ptr<HostRuntime> runtime_;
  std::unique_ptr<Backend> backend_;
};

using HostPtr = std::shared_ptr<HostInner>;

}  // namespace quorvane
