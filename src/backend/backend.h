// The one interface through which every command reaches a host, and the error
// value that every host operation yields instead of throwing.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "backend/method_input.h"
#include "command.h"

namespace quorvane {

// A complete, user-facing failure. `Connection` is only a failed SSH connect;
// `Timeout` a command ended because its time limit ran out; everything else
// (start failures, SSH command failures, parse failures, failures a probe
// detects itself) is `Command`; `Privilege` is sudo, su or doas refusing to
// run a command as another user.
struct BackendError {
  enum class Kind { Connection, Command, Timeout, Privilege };
  Kind kind;
  std::string message;
  // What ran and how it ended, shown as exception notes after the host's
  // name, never part of the message. Empty (or absent): nothing to add.
  std::string command_line = {};            // what ran, words shell-quoted
  std::optional<int32_t> exit_status = {};  // -1: ended without one (a signal)
  std::string stderr_tail = {};             // the last lines of its error output
  std::string detail = {};                  // any other explanation
  std::string context = {};                 // what led up to it (a master that had died)

  // The last lines of `text`, at most about kTailBytes of them, trailing
  // white space dropped; what a note shows of a tool's error output.
  static constexpr size_t kTailBytes = 2048;
  static std::string tail_of(std::string_view text);

  static BackendError command(std::string message) { return {Kind::Command, std::move(message)}; }
  static BackendError connection(std::string message) {
    return {Kind::Connection, std::move(message)};
  }
  // "the command timed out after {limit} s".
  static BackendError timeout(std::chrono::duration<double> limit);
};

// A value or a BackendError. Errors travel as values; nothing throws across
// layers.
template <class T>
class Result {
 public:
  // An empty error; only there because Asio default-constructs the result of
  // an operation that ended with an exception.
  Result() : v_(std::in_place_index<1>, BackendError{BackendError::Kind::Command, {}}) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(BackendError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  BackendError& error() { return std::get<1>(v_); }
  const BackendError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, BackendError> v_;
};

// Every host operation: a coroutine on whatever executor drives it.
template <class T>
using Op = asio::awaitable<Result<T>>;

// Yields the error of a failed Result from the enclosing operation.
#define QV_TRY(var, expr) \
  auto var = (expr);      \
  if (!var.ok()) co_return std::move(var.error())

// The same for plain functions: binds the value of a successful Result to
// `var`, or returns the error.
#define QV_TRY_VALUE(var, expr)                                   \
  auto var##_result = (expr);                                     \
  if (!var##_result.ok()) return std::move(var##_result.error()); \
  auto& var = var##_result.value()

class Backend {
 public:
  virtual ~Backend() = default;
  // Runs `program` with `args` on the target. Must allow any number of
  // concurrent calls; `program`, `args` and `talk` must outlive the
  // operation. Without `talk` the program reads the null device (a local one
  // inherits our standard input). With it, the program is a privilege
  // method: it reads a MethodInput's socket, held until the run is over; its
  // error output goes to that input as it arrives; it leads a process group
  // of its own, and where a shell starts it, the shell execs it, so that no
  // process of the login user stays between it and us.
  virtual Op<RawOutput> execute(const std::string& program, std::span<const std::string> args,
                                const MethodTalk* talk) = 0;
  // execute(), ended once `limit` has gone by: the program is stopped as a
  // cancel stops it, and the result is a Timeout error. Backends that can
  // stop more than a cancel does (a local command's whole process group) do
  // so here.
  virtual Op<RawOutput> execute_within(const std::string& program,
                                       std::span<const std::string> args, const MethodTalk* talk,
                                       std::chrono::duration<double> limit);
  // What a timeout may leave running, for its error; empty when nothing.
  virtual std::string left_after_timeout() const { return {}; }
};

}  // namespace quorvane
