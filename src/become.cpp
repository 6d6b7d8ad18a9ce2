// Wrapping commands for sudo, su and doas.
#include "become.h"

namespace quorvane {

const char* become_method_name(Become::Method method) {
  switch (method) {
    case Become::Method::Sudo:
      return "sudo";
    case Become::Method::Su:
      return "su";
    case Become::Method::Doas:
      return "doas";
  }
  return "sudo";
}

std::optional<Become::Method> become_method_named(std::string_view name) {
  if (name == "sudo") return Become::Method::Sudo;
  if (name == "su") return Become::Method::Su;
  if (name == "doas") return Become::Method::Doas;
  return std::nullopt;
}

BecomeCommand become_command(const Become& become, const std::string& program,
                             std::span<const std::string> args) {
  // The shell prints the line only once the method has started it as the
  // user, then execs the program, so the program's status, output and
  // signals are its own. The program travels as shell words of the script
  // (su passes nothing else on), quoted as every remote command is. It reads
  // the null device: a method that did not need the password (a NOPASSWD
  // rule, a cached sudo timestamp) leaves it unread on standard input, and
  // no program may ever read it.
  const std::string script = "printf '%s\\n' quorvane-became && exec " +
                             quoted_command_line(program, args) + " </dev/null";
  BecomeCommand command;
  switch (become.method) {
    case Become::Method::Sudo:
      command.program = "sudo";
      if (become.password) {
        // -S: the password from standard input; -p '': no prompt on
        // standard error. sudo reads the one line we give and then end of
        // file, so a wrong password fails at once instead of asking again.
        command.args = {"-S", "-p", ""};
        command.input = *become.password + "\n";
      } else {
        command.args = {"-n"};  // fail rather than ask
      }
      command.args.insert(command.args.end(), {"-u", become.user, "--", "/bin/sh", "-c", script});
      break;
    case Become::Method::Doas:
      command.program = "doas";
      command.args = {"-n", "-u", become.user, "--", "/bin/sh", "-c", script};
      break;
    case Become::Method::Su:
      // No password: su must not ask (root, or a PAM rule that lets us in);
      // its standard input is the null device, so an attempt to ask fails.
      command.program = "su";
      command.args = {"-s", "/bin/sh", "-c", script, become.user};
      break;
  }
  return command;
}

Result<RawOutput> judge_become(RawOutput raw, const Become& become, std::string_view host) {
  if (raw.stdout_bytes.starts_with(kBecameLine)) {
    raw.stdout_bytes.erase(0, kBecameLine.size());
    return raw;
  }
  // The method's first complaint in its own name says why (sudo's "unknown
  // user" comes before its plugin's follow-up); else its last line.
  const std::string prefix = std::string(become_method_name(become.method)) + ": ";
  std::string_view said, last;
  std::string_view rest = raw.stderr_bytes;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (said.empty() && line.starts_with(prefix)) said = line;
    last = line;
  }
  if (said.empty()) said = last;
  std::string message = std::string(become_method_name(become.method)) + " refused to run the " +
                        "command as " + become.user + " on " +
                        std::string(host.empty() ? "local://" : host);
  if (!said.empty()) message += ": " + std::string(said);
  BackendError error{BackendError::Kind::Privilege, std::move(message)};
  error.exit_status = raw.exit_code;
  error.stderr_tail = BackendError::tail_of(raw.stderr_bytes);
  return error;
}

}  // namespace quorvane
