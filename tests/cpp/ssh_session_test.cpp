// Closing a session: `ssh -O exit` through its socket, then its directory
// goes. A stub `ssh` first on PATH records how it was called.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace
}  // namespace quorvane
