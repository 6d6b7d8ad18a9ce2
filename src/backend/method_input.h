// Standard input of a command run through a privilege method (sudo, su,
// doas): a socket we hold for the command's whole run. The method's password
// goes into it only when the method asks for it, and only once; what else
// goes through it tells the wrapper's watcher (become.h) that the command was
// given up.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backend/unique_fd.h"

namespace quorvane {

// What a backend needs to know of a command under a method.
struct MethodTalk {
  // What the method prints on its error output to ask for the password;
  // empty: it must not ask, and nothing is ever written.
  std::string prompt;
  std::string password;
  // The line (without its newline) the wrapper prints on its error output
  // once the method has let it run: nothing after it is the method's.
  std::string started_line;
};

// The line that tells the watcher to stop the program's group now.
inline constexpr std::string_view kStopLine = "stop\n";

// Answers the method's prompt and keeps the input open until destroyed.
//
// A socket, not a pipe: a process of our user could open a pipe of ours
// through /proc/PID/fd and race the method for what we write, where a
// socket cannot be opened that way. The password is written only once its
// prompt stands at the end of the error output, at the start of a line: the
// method has printed it and waits to read, so no process ever finds the
// password lying there (a method that did not ask never gets it, and a shell
// echoing the method's command line does not count). A second prompt means
// the password was refused: the input is closed, so the method ends at once
// instead of taking another attempt.
//
// Closing the input early is how a command is given up: the wrapper's
// watcher sees end of file (or kStopLine, written first where a stop is
// ours to make) and stops the program's process group with the method's
// privileges; so the input must stay open for as long as the run goes on.
class MethodInput {
 public:
  // A new socket pair for `talk`. 0, or the errno.
  static int open(const MethodTalk& talk, std::unique_ptr<MethodInput>& out);
  ~MethodInput();
  MethodInput(const MethodInput&) = delete;
  MethodInput& operator=(const MethodInput&) = delete;

  // The end the command reads (blocking, above 0-2, close-on-exec), until
  // dropped once the command (or whoever passes it on) holds its own copy.
  int command_end() const { return command_end_.get(); }
  void drop_command_end() { command_end_.reset(); }

  // Looks at the error output received so far (only ever appended to, save
  // for reports cut out of it before the method's first word): answers the
  // first prompt, closes the input on a second. Once the started line has
  // appeared, the rest is the program's own and is not looked at.
  void on_error_output(std::string_view so_far);

  // Gives the command up now: tells the watcher to stop the program's group
  // (only once the method has let it run: before, a line could be read as
  // a password), and closes the input.
  void stop();

 private:
  explicit MethodInput(const MethodTalk& talk) : talk_(talk) {}
  void close();

  // A copy: a cancelled command's reader may still run after the caller's
  // talk is gone.
  const MethodTalk talk_;
  UniqueFd command_end_;
  UniqueFd writer_;
  size_t prompts_ = 0;   // prompts seen
  size_t asked_at_ = 0;  // the end of the text when the last one was seen
  bool started_ = false;
};

// Whether `text` ends with `prompt` standing at the start of a line, as the
// method prints it before it waits to read.
bool ends_with_prompt(std::string_view text, std::string_view prompt);

// Where the whole line `line` starts in `text` (at the start, or right
// after a newline, and followed by a newline), or npos.
size_t find_line(std::string_view text, std::string_view line);

}  // namespace quorvane
