// The entry program as the module carries it, run on its own: it reads its
// arguments strictly (an id that is no id, a malformed list or count is
// refused before anything is joined) and reports each failure as its stage
// and errno.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "backend/container/enter/protocol.h"
#include "backend/container/enter_image.h"

namespace quorvane {
namespace {

using enter::Stage;

// Runs the entry program with `words` after its name, its report pipe, and
// /dev/null where the pidfd belongs: what it reports.
enter::Report run_entry_program(const std::vector<std::string>& words) {
  int image = entry_program_fd();
  EXPECT_GE(image, 0);
  int report[2];
  EXPECT_EQ(pipe2(report, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, report[1], enter::kEntryReportFd);
  posix_spawn_file_actions_adddup2(&actions, image, enter::kImageFd);
  posix_spawn_file_actions_addopen(&actions, enter::kPidFd, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, enter::kImageFd + 1);
  std::vector<char*> argv = {const_cast<char*>("quorvane-enter")};
  for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  char* no_environment[] = {nullptr};
  std::string path = "/proc/self/fd/" + std::to_string(enter::kImageFd);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), no_environment), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(report[1]);
  enter::Report got{-1, -1, -1};
  EXPECT_EQ(read(report[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
  close(report[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return got;
}

// Working dir, uid, gid, groups, bounding, effective, last cap, limits, the
// environment's count and words, the candidates' count and words, "--",
// the program's argv.
std::vector<std::string> arguments(std::vector<std::string> fixed) {
  std::vector<std::string> words = std::move(fixed);
  for (const char* rest : {"1", "PATH=/bin", "1", "/bin/true", "--", "true"}) words.push_back(rest);
  return words;
}

TEST(EnterProgram, WellFormedArgumentsGetAsFarAsJoining) {
  const std::vector<std::string> good[] = {
      arguments({"/", "0", "0", "", "-", "-", "40", ""}),
      arguments({"/srv", "4294967294", "4294967294", "1,2,4294967294", "800405fb", "ffffffffff",
                 "63", "7,1024,4096;6,18446744073709551615,18446744073709551615"}),
  };
  for (const auto& words : good) {
    enter::Report report = run_entry_program(words);
    EXPECT_EQ(report.stage, static_cast<int32_t>(Stage::Join)) << words[1];
    EXPECT_EQ(report.error, EINVAL) << words[1];  // /dev/null is no pidfd
  }
}

TEST(EnterProgram, MalformedArgumentsAreRefusedBeforeJoining) {
  auto with = [](size_t index, const char* value) {
    auto words = arguments({"/", "0", "0", "", "-", "-", "40", ""});
    words[index] = value;
    return words;
  };
  const std::vector<std::string> bad[] = {
      with(1, "4294967295"),  // (uid_t)-1: setresuid's "unchanged"
      with(2, "4294967295"),
      with(1, "-1"),
      with(1, "99999999999999999999999"),
      with(3, "1,4294967295"),
      with(3, "1,"),
      with(3, ",1"),
      with(4, "xyz"),
      with(6, "64"),
      with(7, "16,1,1"),  // no such resource
      with(7, "7,1"),
      with(7, "7,1,1;"),
      with(8, "2"),   // more environment than there are words for
      with(10, "9"),  // more candidates than there are words for
      with(12, "-"),  // no "--" after the candidates
      {"/", "0"},
  };
  for (const auto& words : bad) {
    enter::Report report = run_entry_program(words);
    std::string shown;
    for (const auto& word : words) shown += word + " ";
    EXPECT_EQ(report.stage, static_cast<int32_t>(Stage::Arguments)) << shown;
    EXPECT_EQ(report.error, EINVAL) << shown;
  }
}

}  // namespace
}  // namespace quorvane
