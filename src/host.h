// HostInner: the state every handle, probe and in-flight call of one
// connection string shares: its backend, its runtime and the string itself.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "become.h"
#include "command_log.h"
#include "parse.h"
#include "runtime.h"

namespace quorvane {

class HostInner {
 public:
  HostInner(std::unique_ptr<Backend> backend, std::unique_ptr<HostRuntime> runtime,
            std::string connection_string, std::optional<double> command_timeout = {})
      : shared_(std::make_shared<Shared>(std::move(connection_string), command_timeout,
                                         std::move(runtime), std::move(backend))) {}
  // A view of `base`'s connection (its backend, runtime and settings) whose
  // commands take `become`'s privileges, or none: privilege belongs to the
  // view, never to the cached connection, so views of one string share one
  // master.
  HostInner(const HostInner& base, std::optional<Become> become)
      : shared_(base.shared_), become_(std::move(become)) {}

  // The one way a command reaches the host. Looks at nothing, not even the
  // exit status: callers judge that. Whatever fails later, from the output or
  // here, names the command that ran. A command runs at most `timeout`
  // seconds, else the host's command timeout, else without a limit. Under a
  // become, the command runs wrapped for its method (see become.h), and the
  // log shows the wrapped command, which never holds the password (the
  // method gets it through its standard input, when it asks).
  Op<CommandOutput> execute(std::string program, std::vector<std::string> args,
                            std::optional<double> timeout = {}) {
    const std::optional<double> limit = timeout ? timeout : shared_->command_timeout;
    const bool logged = g_command_log_wanted.load(std::memory_order_relaxed);
    const auto started =
        logged ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    BecomeCommand wrapped;
    const std::string* run_program = &program;
    std::span<const std::string> run_args = args;
    const MethodTalk* talk = nullptr;
    if (become_) {
      wrapped = become_command(*become_, program, args, become_token());
      run_program = &wrapped.program;
      run_args = wrapped.args;
      talk = &wrapped.talk;
    }
    Backend& backend = *shared_->backend;
    // Each co_await in a statement of its own: g++ 12 may evaluate both
    // arms of a conditional expression that awaits.
    Result<RawOutput> raw;
    if (limit) {
      raw = co_await backend.execute_within(*run_program, run_args, talk,
                                            std::chrono::duration<double>(*limit));
    } else {
      raw = co_await backend.execute(*run_program, run_args, talk);
    }
    if (become_ && raw.ok()) {
      raw = judge_become(std::move(raw.value()), wrapped, *become_, connection_string());
    }
    if (logged)
      log_command(*run_program, run_args, raw, std::chrono::steady_clock::now() - started);
    if (!raw.ok()) {
      BackendError& error = raw.error();
      if (error.command_line.empty())
        error.command_line = quoted_command_line(*run_program, run_args);
      if (error.kind == BackendError::Kind::Timeout) error.detail = backend.left_after_timeout();
      co_return std::move(error);
    }
    co_return CommandOutput(std::move(raw.value()), std::move(program), std::move(args));
  }

  HostRuntime& runtime() const { return *shared_->runtime; }
  // Keeps the command's record for the command log.
  void log_command(const std::string& program, std::span<const std::string> args,
                   const Result<RawOutput>& raw, std::chrono::duration<double> duration) const {
    keep_command_record(command_record(connection_string(), program, args, raw, duration));
  }
  const std::string& connection_string() const { return shared_->connection_string; }
  const std::optional<Become>& become() const { return become_; }

 private:
  struct Shared {
    Shared(std::string text, std::optional<double> timeout, std::unique_ptr<HostRuntime> rt,
           std::unique_ptr<Backend> be)
        : connection_string(std::move(text)),
          command_timeout(timeout),
          runtime(std::move(rt)),
          backend(std::move(be)) {}
    // Declared in reverse order of release: backend, then runtime, then text.
    std::string connection_string;
    std::optional<double> command_timeout;
    std::unique_ptr<HostRuntime> runtime;
    std::unique_ptr<Backend> backend;
  };
  std::shared_ptr<Shared> shared_;
  std::optional<Become> become_;
};

using HostPtr = std::shared_ptr<HostInner>;

}  // namespace quorvane
