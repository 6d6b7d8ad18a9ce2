// The socket through which a privilege method gets its password.
#include "backend/method_input.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace quorvane {

size_t find_line(std::string_view text, std::string_view line) {
  for (size_t at = text.find(line); at != std::string_view::npos; at = text.find(line, at + 1)) {
    const size_t end = at + line.size();
    if ((at == 0 || text[at - 1] == '\n') && end < text.size() && text[end] == '\n') return at;
  }
  return std::string_view::npos;
}

bool ends_with_prompt(std::string_view text, std::string_view prompt) {
  if (prompt.empty() || !text.ends_with(prompt)) return false;
  const size_t at = text.size() - prompt.size();
  return at == 0 || text[at - 1] == '\n';
}

int MethodInput::open(const MethodTalk& talk, std::unique_ptr<MethodInput>& out) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return errno;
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
  // Ours only writes; the command's end only reads.
  ::shutdown(fds[1], SHUT_RD);
  ::shutdown(input->command_end_.get(), SHUT_WR);
  // Our end never blocks the executor's thread: what we write is a few
  // hundred bytes at most, far below what an empty socket takes.
  int flags = ::fcntl(fds[1], F_GETFL);
  if (flags < 0 || ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  out = std::move(input);
  return 0;
}

MethodInput::~MethodInput() { close(); }

void MethodInput::close() { writer_.reset(); }

void MethodInput::on_error_output(std::string_view so_far) {
  if (started_ || talk_.prompt.empty() || writer_.get() < 0) return;
  // Until the method has let the program run, the error output is a few
  // lines at most.
  if (find_line(so_far, talk_.started_line) != std::string_view::npos) {
    started_ = true;
    return;
  }
  if (so_far.size() == asked_at_ || !ends_with_prompt(so_far, talk_.prompt)) return;
  asked_at_ = so_far.size();
  if (++prompts_ >= 2) {
    close();  // refused: no second attempt
    return;
  }
  std::string line = talk_.password + "\n";
  ssize_t written;
  do {
    written = ::send(writer_.get(), line.data(), line.size(), MSG_NOSIGNAL);
  } while (written < 0 && errno == EINTR);
  ::explicit_bzero(line.data(), line.size());
  // A short write cannot happen on an empty socket; should it fail, the
  // method reads end of file and refuses.
  if (written != static_cast<ssize_t>(line.size())) close();
}

void MethodInput::stop() {
  if (writer_.get() < 0) return;
  // With a password, a line is safe only once the method is past reading
  // one; without, the method never reads.
  if (started_ || talk_.prompt.empty()) {
    ssize_t written;
    do {
      written = ::send(writer_.get(), kStopLine.data(), kStopLine.size(), MSG_NOSIGNAL);
    } while (written < 0 && errno == EINTR);
    // Whoever passes the input on (an ssh master, an engine client) may be
    // about to lose its way to the host: give it a moment to take the line
    // first. Only a given-up command ever waits here.
    const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    int queued = 0;
    while (written > 0 && ::ioctl(writer_.get(), SIOCOUTQ, &queued) == 0 && queued > 0 &&
           std::chrono::steady_clock::now() < give_up_at) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  close();
}

}  // namespace quorvane
