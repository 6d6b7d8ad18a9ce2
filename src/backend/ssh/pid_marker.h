// How a command reports the process group it runs in: the remote login shell
// prints its own pid (sshd made it the leader of a new session, so the pid
// is also the group's) and its BASH_VERSION (empty in other shells) behind a
// random token on its error output before it runs the command line. The
// line is cut out of what the caller gets, byte for byte, however the stream
// arrives in pieces. Pure: no I/O here.
//
// Either form leaves the command line's meaning, its errors and its exit
// status as they are without the report: the program still runs where the
// bare line would run it, in place of the shell (exec'd) under bash, busybox
// ash and zsh, so a death by signal stays the session's own; dash forks
// even the only command of a line, with or without the report.
// - Glued: a command substitution glued to the front of the program word. It
//   expands to nothing, so the line stays one simple command, which those
//   shells exec in place; but the substitution costs a remote fork.
// - Leading: the report as a command of its own before the line. No fork,
//   but not every shell execs the last command of a list (bash does from
//   5.2 on, older ones fork it and then report a signal as 128+N), and only
//   bash says which it is.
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

  enum class Form { Glued, Leading };

  // Shell text to put right before a command line (no blank between).
  std::string report_prefix(Form form) const;

  // Looks at `text`, the error output received so far (only ever appended
  // to between calls), from where the last call stopped. The first complete
  // marker line found is removed from `text`; later ones are the program's
  // own output and stay.
  void scan(std::string& text);
  std::optional<int> pid() const { return pid_; }
  // The reporting shell's BASH_VERSION; empty for other shells.
  const std::string& shell_version() const { return shell_version_; }

 private:
  std::string token_;
  size_t resume_at_ = 0;  // no marker line starts before this in `text`
  std::optional<int> pid_;
  std::string shell_version_;
};

// Whether a shell that reported `bash_version` runs the last command of a
// list in place, so that the Leading form keeps results exact under it.
bool execs_last_of_list(std::string_view bash_version);

}  // namespace quorvane
