// The entry program's bytes, placed in the module by the assembler at build
// time (QUORVANE_ENTER_PROGRAM names the built program; CMake rebuilds this
// file when it changes), and the sealed memory file made of them.
#include "backend/container/enter_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#ifndef QUORVANE_ENTER_PROGRAM
#error "QUORVANE_ENTER_PROGRAM must name the built entry program"
#endif

asm(".pushsection .rodata.quorvane_enter, \"a\"\n"
    ".balign 16\n"
    ".globl quorvane_enter_begin\n"
    ".hidden quorvane_enter_begin\n"
    "quorvane_enter_begin:\n"
    ".incbin \"" QUORVANE_ENTER_PROGRAM
    "\"\n"
    ".globl quorvane_enter_end\n"
    ".hidden quorvane_enter_end\n"
    "quorvane_enter_end:\n"
    ".popsection\n");

extern "C" {
__attribute__((visibility("hidden"))) extern const char quorvane_enter_begin[];
__attribute__((visibility("hidden"))) extern const char quorvane_enter_end[];
}

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace quorvane {
namespace {

// Nothing may change the file once written: not its bytes, not its size,
// not these seals.
constexpr int kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
constexpr int kLowestFd = 8;

int make_image() {
  // MFD_EXEC says so where the kernel may default to non-executable memory
  // files (vm.memfd_noexec); kernels before 6.3 do not know the flag.
  int fd = ::memfd_create("quorvane-enter", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL)
    fd = ::memfd_create("quorvane-enter", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -errno;
  if (fd < kLowestFd) {
    int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, kLowestFd);
    int error = errno;
    ::close(fd);
    if (lifted < 0) return -error;
    fd = lifted;
  }
  const char* at = quorvane_enter_begin;
  while (at < quorvane_enter_end) {
    ssize_t wrote = ::write(fd, at, static_cast<size_t>(quorvane_enter_end - at));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      int error = wrote < 0 ? errno : EIO;
      ::close(fd);
      return -error;
    }
    at += wrote;
  }
  if (::fcntl(fd, F_ADD_SEALS, kSeals) != 0) {
    int error = errno;
    ::close(fd);
    return -error;
  }
  return fd;
}

struct Image {
  int fd;
  struct stat identity;
};

// A descriptor number closed behind our back may have been reused for
// anything: the file must still be the one we made, sealed as we sealed it.
bool still_ours(const Image& image) {
  struct stat now {};
  return ::fstat(image.fd, &now) == 0 && now.st_dev == image.identity.st_dev &&
         now.st_ino == image.identity.st_ino && ::fcntl(image.fd, F_GET_SEALS) == kSeals;
}

}  // namespace

int entry_program_fd() {
  // Lock-free, so that a fork never inherits a lock held by another thread.
  // A replaced record is left behind: it happens once per process at most,
  // barring descriptors closed behind our back.
  static std::atomic<const Image*> current{nullptr};
  const Image* seen = current.load(std::memory_order_acquire);
  for (;;) {
    if (seen && still_ours(*seen)) return seen->fd;
    int fd = make_image();
    if (fd < 0) return fd;
    auto* made = new Image{fd, {}};
    ::fstat(fd, &made->identity);
    if (current.compare_exchange_strong(seen, made, std::memory_order_acq_rel)) return fd;
    ::close(fd);  // another thread made one first: `seen` is now that one
    delete made;
  }
}

}  // namespace quorvane
