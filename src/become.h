// Commands run as another user: how a command is wrapped for sudo, su or
// doas, and how the wrapped command's output tells the method's refusal from
// the program's own failure. Pure: no I/O here.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.h"
#include "command.h"

namespace quorvane {

struct Become {
  enum class Method { Sudo, Su, Doas };
  Method method = Method::Sudo;
  std::string user = "root";
  // Given to the method when it asks for it; none: it must not ask.
  std::optional<std::string> password;
};

// The longest password sudo takes as one answer: it reads a line of at most
// 1022 bytes, and a longer one would be read as several attempts.
inline constexpr size_t kMaxPasswordBytes = 1022;

// "sudo", "su" or "doas".
const char* become_method_name(Become::Method method);
// The method named `name`, or nothing.
std::optional<Become::Method> become_method_named(std::string_view name);

// What runs instead of a command when it takes another user's privileges:
// the method's words, then a shell that arms a watcher, prints the started
// line on standard output and on standard error, and becomes the program.
//
// The methods print nothing on standard output themselves (their prompts and
// complaints go to standard error), but the login shell's rc files may print
// anything before them: so the program ran exactly when the started line,
// random for each command, stands as a whole line somewhere in standard
// output, and what follows it on each stream is the program's own. Without
// it the method refused, and its exit status is its own, never the
// program's.
//
// The watcher runs with the method's privileges, in the program's process
// group, away from every stream but the MethodInput's socket. When we give
// the command up (a timeout, a cancel) it reads the stop line, or, when the
// connection is lost, end of file while the program still runs: it sends
// TERM to the group, and KILL a second later, which the login user could
// not do to a program of root's. At the normal end the program is gone when
// the input closes, and the watcher leaves the group alone.
struct BecomeCommand {
  std::string program;
  std::vector<std::string> args;
  MethodTalk talk;  // the prompt (sudo with a password), and the started line
};

// `token`: random text of letters and digits, different for every command;
// it makes the started line and the prompt.
BecomeCommand become_command(const Become& become, const std::string& program,
                             std::span<const std::string> args, std::string_view token);

// A token of 32 random hex digits.
std::string become_token();

// The program's own output (each stream from after its started line), or a
// Privilege error naming the method, the user and `host`, with the method's
// status and complaint; "incorrect password" when the method asked again.
Result<RawOutput> judge_become(RawOutput raw, const BecomeCommand& command, const Become& become,
                               std::string_view host);

}  // namespace quorvane
