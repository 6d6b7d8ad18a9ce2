// Wrapping commands for sudo, su and doas.
#include "become.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

#include "backend/method_input.h"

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

std::string become_token() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      // No kernel randomness (never on Linux 3.17+): the library's.
      std::random_device device;
      for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(device());
      got = sizeof bytes;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    token += kHex[byte >> 4];
    token += kHex[byte & 15];
  }
  return token;
}

namespace {

// The wrapper: arm the watcher, print the started line on both streams
// (after a newline, as an rc file's chatter or sudo's prompt may end none),
// and exec the program on the null device.
//
// The watcher reads the method's input on descriptor 3 (an asynchronous
// list's standard input is the null device; the method passed the input on
// as standard input, moved to 3 for the group only, or as descriptor 3
// itself when `pipe_on_3`). On the stop line it stops the group; at end of
// file it does so only while the program still runs (`$$` is the wrapper's
// pid, which the program keeps), so that a lost connection stops it too
// while a program that ended keeps what it left in the background. It is
// started twice removed, so that it is no child of the program, whose waits
// it would otherwise join; and nothing waits for the subshell between (it
// ends as soon as it has started the watcher, and costs the program's start
// nothing; should it still be there at the exec, the program merely
// outlives a child it never knew). Every word is the shell's own or quoted.
std::string wrapper_script(const std::string& started_line, const std::string& program,
                           std::span<const std::string> args, bool pipe_on_3) {
  return std::string(
             "{ ( (trap '' HUP INT TERM; qv_stop=; while read -r qv_line <&3; do "
             "[ \"$qv_line\" = stop ] && { qv_stop=1; break; }; done; "
             "if [ -n \"$qv_stop\" ] || kill -0 $$ 2>/dev/null; then "
             "kill -TERM 0; sleep 1; kill -KILL 0; fi) </dev/null >/dev/null 2>&1 & ) & }") +
         (pipe_on_3 ? "" : " 3<&0") + " && printf '\\n%s\\n' " + started_line +
         " && printf '\\n%s\\n' " + started_line + " >&2 && exec " +
         quoted_command_line(program, args) + " </dev/null 3<&-";
}

// Whatever stands before `line` (a whole line) and the line itself go.
bool drop_through_line(std::string& text, std::string_view line) {
  size_t at = find_line(text, line);
  if (at == std::string::npos) return false;
  text.erase(0, at + line.size() + 1);
  return true;
}

}  // namespace

BecomeCommand become_command(const Become& become, const std::string& program,
                             std::span<const std::string> args, std::string_view token) {
  BecomeCommand command;
  command.talk.started_line = "quorvane-became-" + std::string(token);
  switch (become.method) {
    case Become::Method::Sudo:
      command.program = "sudo";
      if (become.password) {
        // -S: the password from standard input, asked for with our prompt on
        // standard error, where MethodInput answers it; no '%' in it, which
        // sudo would expand.
        command.talk.prompt = "[quorvane: sudo password, key " + std::string(token) + "]";
        command.talk.password = *become.password;
        command.args = {"-S", "-p", command.talk.prompt};
      } else {
        command.args = {"-n"};  // fail rather than ask
      }
      command.args.insert(command.args.end(),
                          {"-u", become.user, "--", "/bin/sh", "-c",
                           wrapper_script(command.talk.started_line, program, args, false)});
      break;
    case Become::Method::Doas:
      command.program = "doas";
      command.args = {"-n",
                      "-u",
                      become.user,
                      "--",
                      "/bin/sh",
                      "-c",
                      wrapper_script(command.talk.started_line, program, args, false)};
      break;
    case Become::Method::Su:
      // No password: su must not ask (root, or a PAM rule that lets us in).
      // It would ask on its standard input, so a shell gives it the null
      // device there and our pipe as descriptor 3, which su passes on, and
      // execs it.
      command.program = "/bin/sh";
      command.args = {"-c", "exec su -s /bin/sh -c \"$0\" \"$1\" 3<&0 </dev/null",
                      wrapper_script(command.talk.started_line, program, args, true), become.user};
      break;
  }
  return command;
}

Result<RawOutput> judge_become(RawOutput raw, const BecomeCommand& command, const Become& become,
                               std::string_view host) {
  const std::string& started = command.talk.started_line;
  if (drop_through_line(raw.stdout_bytes, started)) {
    // Standard error holds the line too, unless the program's shell could
    // not write it there; then nothing of it is dropped.
    drop_through_line(raw.stderr_bytes, started);
    return raw;
  }
  // Our prompts say nothing to anyone; a second one means the password we
  // gave was refused (we then let the method ask no more).
  const std::string& prompt = command.talk.prompt;
  size_t prompts = 0;
  std::string complaint = raw.stderr_bytes;
  if (!prompt.empty()) {
    for (size_t at = complaint.find(prompt); at != std::string::npos; at = complaint.find(prompt)) {
      complaint.erase(at, prompt.size());
      ++prompts;
    }
  }
  // The method's first complaint in its own name says why (sudo's "unknown
  // user" comes before its plugin's follow-up); else its last line.
  const std::string prefix = std::string(become_method_name(become.method)) + ": ";
  std::string_view said, last;
  std::string_view rest = complaint;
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
  if (prompts >= 2) {
    message += ": incorrect password";
  } else if (!said.empty()) {
    message += ": " + std::string(said);
  }
  BackendError error{BackendError::Kind::Privilege, std::move(message)};
  error.exit_status = raw.exit_code;
  error.stderr_tail = BackendError::tail_of(complaint);
  return error;
}

}  // namespace quorvane
