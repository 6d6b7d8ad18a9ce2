// Pipes filled with a command's standard input before it starts.
#include "backend/input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quorvane {

int prefilled_pipe(std::string_view text, UniqueFd& read_end) {
  if (text.size() > kMaxInputBytes) return E2BIG;
  int fds[2];
  // Non-blocking writes: should the kernel ever take less, the write fails
  // rather than stall the executor's thread.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
  UniqueFd reader(fds[0]), writer(fds[1]);
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(writer.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    written += static_cast<size_t>(n);
  }
  writer.reset();
  // The reader blocks as any standard input does, and sits above 0-2.
  int flags = ::fcntl(reader.get(), F_GETFL);
  if (flags < 0 || ::fcntl(reader.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  if (reader.get() < 3) {
    UniqueFd lifted(::fcntl(reader.get(), F_DUPFD_CLOEXEC, 3));
    if (lifted.get() < 0) return errno;
    reader = std::move(lifted);
  }
  read_end = std::move(reader);
  return 0;
}

int prefilled_pipe(std::string_view text, std::shared_ptr<const UniqueFd>& read_end) {
  UniqueFd fd;
  if (int error = prefilled_pipe(text, fd)) return error;
  read_end = std::make_shared<const UniqueFd>(std::move(fd));
  return 0;
}

}  // namespace quorvane
