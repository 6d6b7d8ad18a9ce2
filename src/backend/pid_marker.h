// How a command reports the process group it runs in: the remote login shell
// prints its own pid (sshd made it the leader of a new session, so the pid
// is also the group's) behind a random token on its error output before it
// runs the command line. The line is cut out of what the caller gets, byte
// for byte, however the stream arrives in pieces. Pure: no I/O here.
//
// The report is a command substitution glued to the front of the program
// word: it expands to nothing, so the line stays one simple command. A shell
// then runs it exactly as it runs the bare line (bash and dash exec such a
// last command in place, builtins stay builtins, an assignment-like program
// word stays a program word) and words its errors the same way, where a
// separate `report; command` would have bash add "line 1:" to them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

class PidMarker {
 public:
  // `token` must be printf-safe text (no '%', '\\' or quote), unlikely
  // enough to appear in anyone's output.
  explicit PidMarker(std::string token) : token_(std::move(token)) {}
  // A token of 16 random hex digits.
  static PidMarker random();

  // Shell text to put right before a command line (no blank between).
  std::string report_prefix() const;

  // Looks at `text`, the error output received so far (only ever appended
  // to between calls), from where the last call stopped. The first complete
  // marker line found is removed from `text`; later ones are the program's
  // own output and stay.
  void scan(std::string& text);
  std::optional<int> pid() const { return pid_; }

 private:
  std::string token_;
  size_t resume_at_ = 0;  // no marker line starts before this in `text`
  std::optional<int> pid_;
};

}  // namespace quorvane
