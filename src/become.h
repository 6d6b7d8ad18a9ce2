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
  // Given to the method on its standard input; none: it must not ask.
  std::optional<std::string> password;
};

// "sudo", "su" or "doas".
const char* become_method_name(Become::Method method);
// The method named `name`, or nothing.
std::optional<Become::Method> become_method_named(std::string_view name);

// What runs instead of a command when it takes another user's privileges:
// the method's words, then a shell that prints kBecameLine on standard output
// and becomes the program; `input` is the password line, or empty.
struct BecomeCommand {
  std::string program;
  std::vector<std::string> args;
  std::string input;
};

// The line the wrapper prints once the method has let it run as the user.
// The methods print nothing on standard output themselves (their prompts and
// complaints go to the terminal or standard error), so standard output that
// starts with it means the program ran, and anything else that the method
// refused: its exit status is then its own, never the program's.
inline constexpr std::string_view kBecameLine = "quorvane-became\n";

BecomeCommand become_command(const Become& become, const std::string& program,
                             std::span<const std::string> args);

// The program's own output (the line cut off), or a Privilege error naming
// the method, the user and `host`, with the method's status and complaint.
Result<RawOutput> judge_become(RawOutput raw, const Become& become, std::string_view host);

}  // namespace quorvane
