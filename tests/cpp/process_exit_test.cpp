// Telling a process that has exited, or begun to, from one that runs: the
// /proc stat line read right, and on this kernel the sign shows before the
// descriptors of a killed process close.
#include "backend/ssh/process_exit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace quorvane {
namespace {

TEST(ProcessExit, TheStatLineShowsAZombieOrTheExitingFlag) {
  struct Case {
    std::string_view stat;
    bool exiting;
  };
  const Case cases[] = {
      {"4242 (ssh) S 1 4242 4242 0 -1 4194560 136 0 0 0", false},
      {"4242 (ssh) S 1 4242 4242 0 -1 4194564 136 0 0 0", true},  // PF_EXITING
      {"4242 (ssh) R 1 4242 4242 0 -1 4 136 0 0 0", true},        // nothing but it
      {"4242 (ssh) Z 1 4242 4242 0 -1 4194560 136 0 0 0", true},  // a zombie
      {"4242 (ssh) X 1 4242 4242 0 -1 0 136 0 0 0", true},        // dead
      {"4242 (a) b) S 1 2 3 0 -1 4 0", true},                     // ')' in the name
      {"4242 (a) S 1 2 3 0 -1 5) S 1 2 3 0 -1 0", false},         // the last ')' counts
      {"4242 (x 4) S 1 2 3 0 -1 8", false},
      {"4242 (ssh) S 1 4242", false},  // cut short
      {"4242 (ssh) S 1 4242 4242 0 -1 z4", false},
      {"no parenthesis at all 4", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(stat_shows_exit(c.stat), c.exiting) << c.stat;
}

TEST(ProcessExit, ARunningProcessIsNotExitingAndAZombieOrAReapedOneIs) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(pidfd, 0);
  EXPECT_EQ(pid_of_pidfd(pidfd), child);
  EXPECT_EQ(pid_of_pidfd(-1), 0);
  EXPECT_FALSE(process_exiting(child));
  ::kill(child, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(process_exiting(child));  // a zombie
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(process_exiting(child));  // gone
  ::close(pidfd);
}

// What the check after a command's end of file rests on: the kernel flags a
// killed process as exiting before it closes its descriptors, so when our
// end of a pipe it held reads end of file, /proc already shows the exit
// (while its pidfd often does not yet).
TEST(ProcessExit, AKilledWritersExitShowsByTheTimeItsPipeReadsEndOfFile) {
  for (int round = 0; round < 200; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      // More descriptors to close make the gap wider.
      for (int copy = 0; copy < 100; ++copy) ::dup(fds[1]);
      pause();
      _exit(0);
    }
    ::close(fds[1]);
    ::kill(child, SIGKILL);
    char byte;
    ssize_t n;
    while ((n = ::read(fds[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    ASSERT_EQ(n, 0);
    EXPECT_TRUE(process_exiting(child)) << "round " << round;
    ::close(fds[0]);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  }
}

}  // namespace
}  // namespace quorvane
