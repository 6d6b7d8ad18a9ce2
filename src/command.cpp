// CommandResultValue: what `run` reports for one command, built from its raw
// output; and how a command line is written down for a shell or a reader.
#include "command.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "backend/backend.h"
#include "parse.h"

namespace quorvane {
namespace {

bool is_safe_shell_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == ',' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_';
}

}  // namespace

std::string shell_quote(std::string_view word) {
  if (word.empty()) return "''";
  bool safe = true;
  for (char c : word) safe = safe && is_safe_shell_char(c);
  if (safe) return std::string(word);
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else if (c == '!') {
      quoted += "'\\!'";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string shell_quote_program(std::string_view word) {
  // The reserved words of POSIX sh and of bash that consist of safe
  // characters only; the others ({, }, !, [[, ]]) are quoted anyway.
  static constexpr std::string_view kReserved[] = {
      "case",     "coproc", "do", "done",   "elif", "else", "esac",  "fi",   "for",
      "function", "if",     "in", "select", "then", "time", "until", "while"};
  std::string quoted = shell_quote(word);
  if (quoted.size() == word.size() &&
      (word.find('=') != std::string_view::npos ||
       std::find(std::begin(kReserved), std::end(kReserved), word) != std::end(kReserved))) {
    quoted = "'" + quoted + "'";
  }
  return quoted;
}

std::string quoted_command_line(std::string_view program, std::span<const std::string> args) {
  std::string line = shell_quote_program(program);
  for (const auto& arg : args) {
    line += ' ';
    line += shell_quote(arg);
  }
  return line;
}

std::string BackendError::tail_of(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '\t')) {
    text.remove_suffix(1);
  }
  if (text.size() > kTailBytes) {
    // Start at a line's start: a cut line (or a cut UTF-8 sequence) helps
    // nobody. A single huge line keeps its end.
    std::string_view tail = text.substr(text.size() - kTailBytes);
    size_t newline = tail.find('\n');
    text = newline == std::string_view::npos ? tail : tail.substr(newline + 1);
  }
  return std::string(text);
}

// Decodes the raw streams itself rather than going through output.stdout():
// `run` hands back the text untrimmed, and standard error has no cache.
CommandResultValue CommandResultValue::from_output(const CommandOutput& output,
                                                   std::string command) {
  CommandResultValue value{output.exit_code(), decode_utf8_lossy(output.stdout_bytes()),
                           decode_utf8_lossy(output.stderr_bytes()), std::move(command)};
  if (value.stdout_text != output.stdout_bytes()) value.stdout_raw = output.stdout_bytes();
  if (value.stderr_text != output.stderr_bytes()) value.stderr_raw = output.stderr_bytes();
  return value;
}

}  // namespace quorvane
