// Closing a session: `ssh -O exit` through its socket, then its directory
// goes. A stub `ssh` first on PATH records how it was called. And telling
// whether its master has exited (or is dying).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "backend/ssh/ssh.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SshSession, TheLastShareClosesTheMasterAndRemovesTheDirectory) {
  char pattern[] = "/tmp/qv-session-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  fs::path root = pattern;
  fs::path bin = root / "bin", record = root / "record", control = root / ".ssh-connectionAbC123";
  fs::create_directories(bin);
  fs::create_directories(control / "leftover");
  std::ofstream(control / "log") << "master log\n";
  {
    std::ofstream stub(bin / "ssh");
    stub << "#!/bin/sh\n"
         << "stdio=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
         << "{ printf '%s|' \"$@\"; echo; echo \"$stdio\"; } > '" << record.string() << "'\n";
  }
  fs::permissions(bin / "ssh", fs::perms::owner_all);
  std::string old_path = getenv("PATH");
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  auto session = std::make_shared<SshSession>(control, -1);
  auto second_share = session;
  EXPECT_EQ(session->socket_path(), (control / "master").string());
  EXPECT_EQ(session->log_path(), (control / "log").string());
  session.reset();
  EXPECT_FALSE(fs::exists(record));  // a share is still held
  second_share.reset();

  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(read_all(record),
            "-S|" + (control / "master").string() +
                "|-o|BatchMode=yes|-O|exit|none|\n/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_FALSE(fs::exists(control));
  fs::remove_all(root);
}

// A Unix socket bound at `path`: listening, or closed at once (a stale file
// that refuses connections).
void bind_socket(const fs::path& path, bool listening, int& kept) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = path.string();
  ASSERT_LT(text.size(), sizeof address.sun_path);
  text.copy(address.sun_path, text.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  if (listening) {
    ASSERT_EQ(::listen(fd, 1), 0);
    kept = fd;
  } else {
    ::close(fd);
  }
}

TEST(SshSession, MasterExitedByItsPidfdElseByItsSocket) {
  enum class Pid { Running, Exited, Unknown };
  enum class Socket { Missing, Stale, Listening };
  struct Case {
    std::string_view name;
    Pid pid;
    Socket socket;
    bool exited;
  };
  // master_dying() says the same of each: the exiting flag it also reads
  // is for the moment of a kill (process_exit_test.cpp).
  const Case cases[] = {
      {"running, whatever its socket says", Pid::Running, Socket::Missing, false},
      {"exited, though its socket answers", Pid::Exited, Socket::Listening, true},
      {"pid unknown, socket gone", Pid::Unknown, Socket::Missing, true},
      {"pid unknown, socket refuses", Pid::Unknown, Socket::Stale, true},
      {"pid unknown, socket listening", Pid::Unknown, Socket::Listening, false},
  };
  char pattern[] = "/tmp/qv-exited-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  fs::path root = pattern;
  // Each session's close runs this `ssh`, which answers at once.
  fs::create_directories(root / "bin");
  std::ofstream(root / "bin" / "ssh") << "#!/bin/sh\nexit 0\n";
  fs::permissions(root / "bin" / "ssh", fs::perms::owner_all);
  std::string old_path = getenv("PATH");
  setenv("PATH", ((root / "bin").string() + ":" + old_path).c_str(), 1);
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path control = root / ("c" + std::to_string(index++));
    fs::create_directories(control);
    int listener = -1;
    if (c.socket != Socket::Missing) {
      bind_socket(control / "master", c.socket == Socket::Listening, listener);
    }
    pid_t child = -1;
    int pidfd = -1;
    if (c.pid != Pid::Unknown) {
      child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        if (c.pid == Pid::Running) pause();
        _exit(0);
      }
      pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
      ASSERT_GE(pidfd, 0);
      if (c.pid == Pid::Exited) {
        // Exited, not yet reaped: what a master that is nobody's child of
        // ours looks like to us.
        siginfo_t info{};
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
      }
    }
    {
      auto session = std::make_shared<SshSession>(control, pidfd);
      EXPECT_EQ(session->master_exited(), c.exited);
      EXPECT_EQ(session->master_dying(), c.exited);
    }
    if (listener >= 0) ::close(listener);
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
  setenv("PATH", old_path.c_str(), 1);
  fs::remove_all(root);
}

}  // namespace
}  // namespace quorvane
