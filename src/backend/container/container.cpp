// Opening a container host, and both ways of running a command in it.
#include "backend/container/container.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>

#include "backend/child.h"
#include "backend/container/enter_plan.h"

namespace quorvane {
namespace {

// How long a cancelled command waits for the wrapper to report the pid to
// kill, and then for the engine client to end once it is killed.
constexpr std::chrono::seconds kPidWait{10};
constexpr std::chrono::seconds kClientEndWait{2};

std::string random_token() {
  std::random_device device;
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", device(), device());
  return text;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The engine's words for a container that is gone or stopped (podman: "no
// such container", "container state improper"; docker: "No such container",
// "is not running").
bool says_not_running(std::string_view stderr_text) {
  std::string text = lower(stderr_text);
  return contains(text, "no such container") || contains(text, "state improper") ||
         contains(text, "is not running");
}

// A program that could not be started inside the container: the words of a
// local one that cannot be started, and where it failed unless that was its
// execve.
BackendError entry_failure(const EnterFailure& failure) {
  BackendError error = BackendError::command(os_error_text(failure.error));
  if (failure.stage != enter::Stage::Exec) {
    error.detail = std::string("entering the container: ") + enter_stage_words(failure.stage);
  }
  return error;
}

BackendError start_failure(int error, const RawOutput& raw) {
  BackendError failure = BackendError::command(os_error_text(error));
  failure.exit_status = raw.exit_code;
  failure.stderr_tail = BackendError::tail_of(raw.stderr_bytes);
  return failure;
}

// A command the engine client ran and reported on itself.
struct EngineVerdict {
  std::optional<Result<RawOutput>> result;  // nullopt: the container has no /bin/sh
};

// One engine `exec` in flight: the client runs in a coroutine of its own, so
// that a cancelled caller can still read the pid the wrapper reports and
// have the program killed inside the container before it goes.
struct EngineExec {
  explicit EngineExec(const asio::any_io_executor& ex)
      : wake(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;  // cancelled to wake the caller: news below
  std::optional<std::string> pid;
  bool done = false;
  ChildOutcome outcome;
  asio::cancellation_signal stop_client;
  std::unique_ptr<MethodInput> method_input;
};

asio::awaitable<void> run_engine_client(std::shared_ptr<EngineExec> exec, SpawnSpec spec) {
  EngineExec* state = exec.get();
  spec.on_stdout = [state](std::string_view so_far) {
    if (state->pid) return;
    size_t end = so_far.find('\n');
    if (end == std::string_view::npos) return;
    state->pid = std::string(so_far.substr(0, end));
    state->wake.cancel();
  };
  exec->outcome = co_await run_child(spec);
  exec->done = true;
  exec->wake.cancel();
}

// Waits for news from the client, or until the wake timer's expiry; false
// when the caller cancelled the wait.
asio::awaitable<bool> wait_for_news(EngineExec& exec) {
  std::error_code ec;
  co_await exec.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  co_return cancel.cancelled() == asio::cancellation_type::none;
}

// The engine exec that kills a cancelled program by the pid it reported.
// The engine makes each exec'd process the leader of a session of its own,
// so the group takes whatever the program started with it; should the group
// not be there (a process that is no leader), the process alone. `kill
// -KILL -PID` is the form every shell's kill takes.
SpawnSpec engine_kill_spec(const std::string& engine, const ContainerTarget& target,
                           const std::string& pid) {
  SpawnSpec kill;
  kill.argv = {engine, "exec"};
  if (target.user) kill.argv.insert(kill.argv.end(), {"--user", *target.user});
  kill.argv.insert(kill.argv.end(),
                   {target.name, "/bin/sh", "-c",
                    "kill -KILL -\"$1\" 2>/dev/null || kill -KILL \"$1\"", "sh", pid});
  kill.input = SpawnSpec::Input::Null;
  kill.abandon = SpawnSpec::Abandon::Kill;
  return kill;
}

// Waits for news until `done()` says so, the wake timer's expiry has
// passed, or the caller cancels the wait.
template <class Done>
asio::awaitable<void> wait_for(EngineExec& exec, Done done) {
  while (!done() && exec.wake.expiry() > asio::steady_timer::clock_type::now()) {
    const bool news = co_await wait_for_news(exec);
    if (!news) co_return;
  }
}

bool is_pid(std::string_view text) {
  return !text.empty() && text.size() < 12 &&
         text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

ContainerBackend::ContainerBackend(ContainerTarget target, std::vector<std::string> configured_env,
                                   std::unique_ptr<EnterPlan> plan)
    : target_(std::move(target)),
      engine_(engine_name(target_.engine)),
      exec_failed_marker_("quorvane-exec-failed-" + random_token()),
      plan_(std::move(plan)) {
  // The shell exports PWD, OLDPWD and SHLVL of its own; they go, and come
  // back only as the container configures them. The EXIT trap runs only when
  // exec failed (bash must be told not to exit at once then).
  wrapper_ = "[ -n \"${BASH_VERSION-}\" ] && shopt -s execfail; trap 'echo \"" +
             exec_failed_marker_ + " $?\"' EXIT; unset PWD OLDPWD SHLVL; ";
  for (const auto& entry : configured_env) {
    for (const char* name : {"PWD=", "OLDPWD=", "SHLVL="}) {
      if (entry.starts_with(name)) wrapper_ += "export " + shell_quote(entry) + "; ";
    }
  }
  wrapper_ += "echo $$; exec \"$@\"; exit";
}

ContainerBackend::~ContainerBackend() = default;

Op<std::unique_ptr<Backend>> ContainerBackend::connect(ContainerTarget target) {
  const std::string engine = engine_name(target.engine);
  SpawnSpec spec;
  spec.argv = {engine, "inspect", "--type", "container", target.name};
  spec.input = SpawnSpec::Input::Null;
  spec.abandon = SpawnSpec::Abandon::Kill;
  auto failure = [&](const char* filler) {
    BackendError error =
        BackendError::connection(engine + " connect to " + target.name + " failed: " + filler);
    error.command_line = quoted_command_line(spec.argv.front(), std::span(spec.argv).subspan(1));
    return error;
  };
  ChildOutcome outcome = co_await run_child(spec);
  if (outcome.failure) {
    BackendError error = failure("the engine could not be asked");
    error.detail = os_error_text(outcome.failure->error);
    co_return error;
  }
  const RawOutput& raw = outcome.output;
  if (raw.exit_code != 0) {
    BackendError error = failure(lower(raw.stderr_bytes).find("no such") != std::string::npos
                                     ? "no such container"
                                     : "the engine could not inspect it");
    error.exit_status = raw.exit_code;
    error.stderr_tail = BackendError::tail_of(raw.stderr_bytes);
    co_return error;
  }
  auto parsed = parse_inspect(raw.stdout_bytes);
  if (auto* reason = std::get_if<std::string>(&parsed)) {
    BackendError error = failure("the engine's answer could not be read");
    error.detail = *reason;
    co_return error;
  }
  ContainerConfig& config = std::get<ContainerConfig>(parsed);
  if (!config.running) {
    BackendError error = failure("the container is not running");
    error.detail = "its state: " + (config.status.empty() ? "unknown" : config.status);
    co_return error;
  }
  std::unique_ptr<EnterPlan> plan;
  if (target.exec != ContainerTarget::Exec::Engine) {
    auto entry = plan_entry(config, target);
    if (auto* none = std::get_if<NoEntry>(&entry)) {
      if (none->fatal || target.exec == ContainerTarget::Exec::Namespaces) {
        BackendError error =
            failure(none->fatal ? none->fatal->c_str() : "its namespaces cannot be entered");
        error.detail = none->reason;
        co_return error;
      }
    } else {
      plan = std::move(std::get<std::unique_ptr<EnterPlan>>(entry));
    }
  }
  co_return std::unique_ptr<Backend>(std::make_unique<ContainerBackend>(
      std::move(target), std::move(config.env), std::move(plan)));
}

Op<RawOutput> ContainerBackend::execute(const std::string& program,
                                        std::span<const std::string> args, const MethodTalk* talk) {
  // No program has an empty name (shells disagree on what to say).
  if (program.empty()) co_return BackendError::command(os_error_text(ENOENT));
  // A stopped container's first process is gone; the engine then says why
  // nothing runs (or runs it, in a restarted container).
  if (plan_ && ::syscall(SYS_pidfd_send_signal, plan_->pidfd.get(), 0, nullptr, 0) == 0) {
    co_return co_await execute_entered(program, args, talk);
  }
  co_return co_await execute_through_engine(program, args, talk);
}

Op<RawOutput> ContainerBackend::execute_entered(const std::string& program,
                                                std::span<const std::string> args,
                                                const MethodTalk* talk) {
  SpawnSpec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.input = SpawnSpec::Input::Null;
  spec.abandon = SpawnSpec::Abandon::KillGroup;  // it leads a group of its own
  std::unique_ptr<MethodInput> method_input;
  if (talk) {
    if (int error = MethodInput::open(*talk, method_input)) {
      co_return BackendError::command(os_error_text(error));
    }
    give_input(spec, method_input.get());
  }
  const EnterPlan& plan = *plan_;
  EnterStart start;
  ChildOutcome outcome = co_await run_child(
      spec, [&plan, &start](const SpawnSpec& s, int out_fd, int err_fd, pid_t& pid) {
        return start_entered(plan, s, out_fd, err_fd, pid, start);
      });
  if (outcome.failure) {
    // The container's first process went since the last look: the engine
    // says what became of the container.
    if (start.failure && start.failure->stage == enter::Stage::Join &&
        start.failure->error == ESRCH) {
      method_input.reset();
      co_return co_await execute_through_engine(program, args, talk);
    }
    if (start.failure) co_return entry_failure(*start.failure);
    co_return BackendError::command(os_error_text(outcome.failure->error));
  }
  if (auto failed = start.program_failure()) co_return entry_failure(*failed);
  // The engine reports a program ended by a signal as the shell would.
  if (outcome.output.exit_code == -1 && outcome.term_signal > 0) {
    outcome.output.exit_code = 128 + outcome.term_signal;
  }
  co_return std::move(outcome.output);
}

std::vector<std::string> ContainerBackend::engine_exec_argv(const std::string& program,
                                                            std::span<const std::string> args,
                                                            bool wrapped, bool interactive) const {
  std::vector<std::string> argv = {engine_, "exec"};
  if (interactive) argv.push_back("-i");
  if (target_.user) argv.insert(argv.end(), {"--user", *target_.user});
  argv.push_back(target_.name);
  if (wrapped) argv.insert(argv.end(), {"/bin/sh", "-c", wrapper_, "sh"});
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Op<RawOutput> ContainerBackend::execute_through_engine(const std::string& program,
                                                       std::span<const std::string> args,
                                                       const MethodTalk* talk) {
  // A cancel must not end this operation at its next wait: the program it
  // started in the container still has to be found and killed.
  co_await asio::this_coro::throw_if_cancelled(false);
  Result<RawOutput> result = co_await engine_exec(program, args, talk);
  co_await asio::this_coro::throw_if_cancelled(true);
  co_return result;
}

Op<RawOutput> ContainerBackend::engine_exec(const std::string& program,
                                            std::span<const std::string> args,
                                            const MethodTalk* talk) {
  const std::string failed = engine_ + " command failed: ";
  auto engine_error = [&failed](const char* filler, const ChildOutcome& outcome) {
    BackendError error = BackendError::command(failed + filler);
    if (!outcome.failure) error.exit_status = outcome.output.exit_code;
    error.stderr_tail = BackendError::tail_of(outcome.output.stderr_bytes);
    return error;
  };
  for (;;) {
    const bool wrapped = !no_shell_.load(std::memory_order_relaxed);
    SpawnSpec spec;
    spec.argv = engine_exec_argv(program, args, wrapped, talk != nullptr);
    spec.input = SpawnSpec::Input::Null;
    spec.abandon = SpawnSpec::Abandon::Kill;

    auto ex = co_await asio::this_coro::executor;
    auto exec = std::make_shared<EngineExec>(ex);
    // A new pipe for each try, held by the exec as long as its client runs.
    if (talk) {
      if (int error = MethodInput::open(*talk, exec->method_input)) {
        co_return BackendError::command(os_error_text(error));
      }
      give_input(spec, exec->method_input.get());
    }
    if (wrapped) {
      asio::co_spawn(ex, run_engine_client(exec, spec),
                     asio::bind_cancellation_slot(exec->stop_client.slot(), asio::detached));
      // Every wait is awaited into a local and tested after: g++ 12 runs a
      // co_await on the right of && even when the left side is false.
      bool cancelled = false;
      while (!exec->done && !cancelled) {
        const bool news = co_await wait_for_news(*exec);
        cancelled = !news;
      }
      if (cancelled) {
        co_await asio::this_coro::reset_cancellation_state();
        // A method's program is stopped with the method's privileges too.
        if (exec->method_input) exec->method_input->stop();
        exec->wake.expires_after(kPidWait);
        co_await wait_for(*exec, [&exec] { return exec->pid || exec->done; });
        if (!exec->done && exec->pid && is_pid(*exec->pid)) {
          co_await run_child(engine_kill_spec(engine_, target_, *exec->pid));
          exec->wake.expires_after(kClientEndWait);
          co_await wait_for(*exec, [&exec] { return exec->done; });
        }
        if (!exec->done) exec->stop_client.emit(asio::cancellation_type::terminal);
        co_return engine_error("the command was cancelled", exec->outcome);
      }
    } else {
      exec->outcome = co_await run_child(spec);
    }

    ChildOutcome& outcome = exec->outcome;
    if (outcome.failure) {
      switch (outcome.failure->stage) {
        case ChildFailure::Stage::Start: {
          BackendError error = engine_error("the engine could not be started", outcome);
          error.detail = os_error_text(outcome.failure->error);
          co_return error;
        }
        case ChildFailure::Stage::Cancelled:
          co_return engine_error("the command was cancelled", outcome);
        default:
          co_return engine_error("failure while reading the engine's output", outcome);
      }
    }
    RawOutput& raw = outcome.output;
    if (wrapped) {
      size_t end = raw.stdout_bytes.find('\n');
      if (end != std::string::npos && is_pid(std::string_view(raw.stdout_bytes).substr(0, end))) {
        raw.stdout_bytes.erase(0, end + 1);
        if ((raw.exit_code == 126 || raw.exit_code == 127) &&
            raw.stdout_bytes == exec_failed_marker_ + " " + std::to_string(raw.exit_code) + "\n") {
          co_return start_failure(raw.exit_code == 127 ? ENOENT : EACCES, raw);
        }
        co_return std::move(raw);
      }
    }
    // What follows is the engine's own answer, not the program's.
    bool engine_said = raw.exit_code >= 125 ||
                       (raw.exit_code == 1 && raw.stderr_bytes.starts_with("Error response from"));
    if (engine_said && says_not_running(raw.stderr_bytes)) {
      co_return engine_error("the container is not running", outcome);
    }
    if (wrapped) {
      if (raw.exit_code == 126 || raw.exit_code == 127) {
        // No shell to report the pid: programs run bare from now on.
        no_shell_.store(true, std::memory_order_relaxed);
        continue;
      }
      co_return engine_error("the engine could not run the command", outcome);
    }
    if ((raw.exit_code == 126 || raw.exit_code == 127) && raw.stdout_bytes.empty() &&
        contains(raw.stderr_bytes, "OCI")) {
      std::string words = lower(raw.stderr_bytes);
      int error = raw.exit_code == 127 ? ENOENT : EACCES;
      if (contains(words, "permission denied")) error = EACCES;
      if (contains(words, "not found") || contains(words, "no such file")) error = ENOENT;
      co_return start_failure(error, raw);
    }
    if (raw.exit_code == 125) {
      co_return engine_error("the engine could not run the command", outcome);
    }
    co_return std::move(raw);
  }
}

}  // namespace quorvane
