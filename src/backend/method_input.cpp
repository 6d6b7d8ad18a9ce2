// The pipe through which a privilege method gets its password.
#include "backend/method_input.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

namespace quorvane {

size_t find_line(std::string_view text, std::string_view line) {
  for (size_t at = text.find(line); at != std::string_view::npos; at = text.find(line, at + 1)) {
    const size_t end = at + line.size();
    if ((at == 0 || text[at - 1] == '\n') && end < text.size() && text[end] == '\n') return at;
  }
  return std::string_view::npos;
}

PromptCount count_prompts(std::string_view text, std::string_view prompt,
                          std::string_view started_line) {
  PromptCount count;
  const size_t started_at = find_line(text, started_line);
  if (started_at != std::string_view::npos) {
    count.started = true;
    text = text.substr(0, started_at);
  }
  if (prompt.empty()) return count;
  for (size_t at = text.find(prompt); at != std::string_view::npos;
       at = text.find(prompt, at + prompt.size())) {
    ++count.prompts;
  }
  return count;
}

int MethodInput::open(const MethodTalk& talk, std::unique_ptr<MethodInput>& out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  std::unique_ptr<MethodInput> input(new MethodInput(talk));
  input->command_end_.reset(fds[0]);
  input->writer_.reset(fds[1]);
  // Above 0-2, so that a dup2 onto a standard descriptor in the child
  // always clears close-on-exec.
  if (fds[0] < 3) {
    UniqueFd lifted(::fcntl(fds[0], F_DUPFD_CLOEXEC, 3));
    if (lifted.get() < 0) return errno;
    input->command_end_ = std::move(lifted);
  }
  // Our end never blocks the executor's thread: the answer is written into
  // an empty pipe, where it always fits whole (it is far below PIPE_BUF).
  int flags = ::fcntl(fds[1], F_GETFL);
  if (flags < 0 || ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  out = std::move(input);
  return 0;
}

void MethodInput::on_error_output(std::string_view so_far) {
  if (started_ || talk_.prompt.empty() || writer_.get() < 0) return;
  // Counted afresh each time: until the method has let the program run, the
  // error output is a few lines at most, and the shell's pid report may
  // have been cut out of it meanwhile.
  PromptCount count = count_prompts(so_far, talk_.prompt, talk_.started_line);
  started_ = count.started;
  if (count.prompts >= 2) {
    writer_.reset();  // refused: no second attempt
    return;
  }
  if (count.prompts == 1 && !answered_) {
    answered_ = true;
    std::string line = talk_.password + "\n";
    ssize_t written;
    do {
      written = ::write(writer_.get(), line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    // A short write cannot happen on an empty pipe; should it fail, the
    // method reads end of file and refuses.
    if (written != static_cast<ssize_t>(line.size())) writer_.reset();
    ::explicit_bzero(line.data(), line.size());
  }
}

}  // namespace quorvane
