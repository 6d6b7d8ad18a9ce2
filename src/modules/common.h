// Command shapes most probes share: "did it exit 0", "what did it print",
// the Nix store test and line splitting. No Python here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host.h"

namespace quorvane {

// Runs `program` with one argument word per `args`. Built outside any
// coroutine: g++ 12 rejects braced initializer lists inside one.
template <class... Words>
Op<CommandOutput> run_tool(const HostPtr& host, std::string program, Words&&... args) {
  return host->execute(std::move(program), {std::string(std::forward<Words>(args))...});
}

// The argument words `options...` then the caller's `operand` (a name, a
// key), with "--" between them when the operand starts with a dash, so that
// no tool reads a caller's value as an option ("sysctl -n -w...",
// "systemctl is-active --host=..."). Other operands leave the command line as
// it was. A plain function: g++ 12 rejects braced lists inside coroutines.
template <class... Options>
std::vector<std::string> with_operand(std::string operand, Options&&... options) {
  std::vector<std::string> words{std::string(std::forward<Options>(options))...};
  if (operand.starts_with('-')) words.emplace_back("--");
  words.push_back(std::move(operand));
  return words;
}

// A path a tool reads as a path only: a relative one that starts with a
// dash gets "./" in front (the same file), so that it cannot read as an
// option.
std::string path_operand(std::string path);

// Runs `program` with the words as they are.
inline Op<CommandOutput> run_words(const HostPtr& host, std::string program,
                                   std::vector<std::string> words) {
  return host->execute(std::move(program), std::move(words));
}

// True exactly when the command exits with status 0; output is not read.
Op<bool> exit_ok(HostPtr host, std::string program, std::vector<std::string> args);

// The command's trimmed standard output; the exit status is not read.
Op<std::string> trimmed_stdout(HostPtr host, std::string program, std::vector<std::string> args);

// The command's output when it exits with status 0; any other status is an
// error, "{program} failed for '{subject}': {its standard error}", so that a
// tool that could not answer never reads as an empty answer.
Op<CommandOutput> succeeded(HostPtr host, std::string program, std::vector<std::string> args,
                            std::string subject);

// succeeded() with one argument word per `args`, built outside any coroutine.
template <class... Words>
Op<CommandOutput> succeeded_tool(const HostPtr& host, std::string subject, std::string program,
                                 Words&&... args) {
  return succeeded(host, std::move(program), {std::string(std::forward<Words>(args))...},
                   std::move(subject));
}

// The trimmed standard output of a command that must exit with status 0.
Op<std::string> succeeded_stdout(HostPtr host, std::string program, std::vector<std::string> args,
                                 std::string subject);

// "/nix/store/" and at least that long.
inline bool in_nix_store(std::string_view path) { return path.starts_with("/nix/store/"); }

// Lines split at "\n", a "\r" before the "\n" (or at the end) dropped. An
// empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace quorvane
