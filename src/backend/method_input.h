// Standard input of a command run through a privilege method (sudo, su,
// doas): a pipe we hold for the command's whole run. The method's password
// goes into it only when the method asks for it, and only once; its end of
// file tells the wrapper's watcher (become.h) that the command was given up.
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

// Answers the method's prompt and keeps the pipe open until destroyed.
//
// The password is written only after its prompt has appeared, while the
// method is waiting to read it, so no process ever finds it lying in the
// pipe (a method that did not ask never gets it). A second prompt means the
// password was refused: the pipe is closed, so the method ends at once
// instead of taking another attempt. Closing the pipe early is also how a
// command is given up: the wrapper's watcher sees end of file while the
// program still runs and stops its process group with the method's
// privileges; so the pipe must stay open for as long as the run goes on.
class MethodInput {
 public:
  // A new pipe for `talk`, which must outlive this object. 0, or the errno.
  static int open(const MethodTalk& talk, std::unique_ptr<MethodInput>& out);
  ~MethodInput() = default;
  MethodInput(const MethodInput&) = delete;
  MethodInput& operator=(const MethodInput&) = delete;

  // The end the command reads (blocking, above 0-2, close-on-exec), until
  // dropped once the command (or whoever passes it on) holds its own copy.
  int command_end() const { return command_end_.get(); }
  void drop_command_end() { command_end_.reset(); }

  // Looks at the error output received so far (only ever appended to, save
  // for reports cut out of it before the method's first word): answers the
  // first prompt, closes the pipe on a second. Once the started line has
  // appeared, the rest is the program's own and is not looked at.
  void on_error_output(std::string_view so_far);
  // Gives the command up now rather than when this object goes.
  void close() { writer_.reset(); }

 private:
  explicit MethodInput(const MethodTalk& talk) : talk_(talk) {}

  const MethodTalk& talk_;
  UniqueFd command_end_;
  UniqueFd writer_;
  bool answered_ = false;
  bool started_ = false;
};

// How often `prompt` occurs in `text` before the line `started_line` (the
// whole text when that line is not in it), and whether that line is there.
struct PromptCount {
  size_t prompts = 0;
  bool started = false;
};
PromptCount count_prompts(std::string_view text, std::string_view prompt,
                          std::string_view started_line);

// Where the whole line `line` starts in `text` (at the start, or right
// after a newline, and followed by a newline), or npos.
size_t find_line(std::string_view text, std::string_view line);

}  // namespace quorvane
