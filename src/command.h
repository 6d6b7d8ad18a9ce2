// What one command produced, raw (RawOutput) and as `run` reports it
// (CommandResultValue, the native half of the CommandResult class).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvane {

struct RawOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int32_t exit_code = 0;  // -1 when the process ended without an exit status
};

// One word for a POSIX shell: '' for the empty text, safe texts unchanged,
// anything else single-quoted with ' and ! escaped outside the quotes (the
// latter so that a shell with history expansion leaves it alone too).
std::string shell_quote(std::string_view word);

// The program word of a command line: as shell_quote, but a bare word the
// shell would not take for a program name there (an assignment such as A=1,
// or a reserved word such as `if` or `done`) is quoted too.
std::string shell_quote_program(std::string_view word);

// The program and its arguments as one line a shell would split back into
// the same words and run as that program: what runs remotely, and how an
// error note shows what ran.
std::string quoted_command_line(std::string_view program, std::span<const std::string> args);

class CommandOutput;

struct CommandResultValue {
  int32_t rc = 0;
  std::string stdout_text;  // decoded, untrimmed
  std::string stderr_text;
  std::string command;
  // The bytes as the program wrote them, kept only when they are not valid
  // UTF-8 (the text then differs from them); otherwise the text is the bytes.
  std::optional<std::string> stdout_raw;
  std::optional<std::string> stderr_raw;

  const std::string& stdout_bytes() const { return stdout_raw ? *stdout_raw : stdout_text; }
  const std::string& stderr_bytes() const { return stderr_raw ? *stderr_raw : stderr_text; }

  static CommandResultValue from_output(const CommandOutput& output, std::string command);
};

}  // namespace quorvane
