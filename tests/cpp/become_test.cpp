// A wrapped command: the password only ever on standard input, and the
// method's refusal told from the program's own output and status.
#include "become.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane {
namespace {

Become as(Become::Method method, std::optional<std::string> password = {}) {
  Become become;
  become.method = method;
  become.user = "app";
  become.password = std::move(password);
  return become;
}

TEST(Become, EachMethodRunsTheWrapperAsTheUserAndThePasswordGoesToStdinOnly) {
  const std::vector<std::string> args = {"-c", "it's; $HOME"};
  const std::string script =
      "printf '%s\\n' quorvane-became && exec stat -c 'it'\\''s; $HOME' </dev/null";
  struct Case {
    Become become;
    std::vector<std::string> words;  // program, then arguments
    std::string input;
  } cases[] = {
      {as(Become::Method::Sudo), {"sudo", "-n", "-u", "app", "--", "/bin/sh", "-c", script}, ""},
      {as(Become::Method::Sudo, "pw 'x"),
       {"sudo", "-S", "-p", "", "-u", "app", "--", "/bin/sh", "-c", script},
       "pw 'x\n"},
      {as(Become::Method::Doas), {"doas", "-n", "-u", "app", "--", "/bin/sh", "-c", script}, ""},
      {as(Become::Method::Su), {"su", "-s", "/bin/sh", "-c", script, "app"}, ""},
  };
  for (const Case& c : cases) {
    BecomeCommand command = become_command(c.become, "stat", args);
    std::vector<std::string> words = {command.program};
    words.insert(words.end(), command.args.begin(), command.args.end());
    EXPECT_EQ(words, c.words);
    EXPECT_EQ(command.input, c.input);
    for (const std::string& word : words) EXPECT_EQ(word.find("pw 'x"), std::string::npos);
  }
}

TEST(Become, OutputThatStartsWithTheLineIsTheProgramsAndAnythingElseARefusal) {
  struct Case {
    RawOutput raw;
    bool ran;
    std::string stdout_left;
    std::string message;
  } cases[] = {
      {{"quorvane-became\nout\n", "err\n", 1}, true, "out\n", ""},
      {{"quorvane-became\n", "", 0}, true, "", ""},
      // The program's own status 1 and a complaint of its own are its own.
      {{"quorvane-became\n", "sudo: it says so itself\n", 1}, true, "", ""},
      {{"", "sudo: a password is required\n", 1},
       false,
       "",
       "sudo refused to run the command as app on ssh://h: sudo: a password is required"},
      {{"", "Sorry, try again.\nsudo: 1 incorrect password attempt\n\n", 1},
       false,
       "",
       "sudo refused to run the command as app on ssh://h: sudo: 1 incorrect password attempt"},
      {{"", "sudo: unknown user app\nsudo: error initializing audit plugin sudoers_audit\n", 1},
       false,
       "",
       "sudo refused to run the command as app on ssh://h: sudo: unknown user app"},
      {{"", "app is not in the sudoers file.\r\n", 1},
       false,
       "",
       "sudo refused to run the command as app on ssh://h: app is not in the sudoers file."},
      {{"", "", 1}, false, "", "sudo refused to run the command as app on ssh://h"},
      // The line must come first: the method printed something else.
      {{"x\nquorvane-became\n", "", 0},
       false,
       "",
       "sudo refused to run the command as app on ssh://h"},
      {{"quorvane-became", "", 0}, false, "", "sudo refused to run the command as app on ssh://h"},
  };
  for (const Case& c : cases) {
    Result<RawOutput> judged = judge_become(c.raw, as(Become::Method::Sudo), "ssh://h");
    ASSERT_EQ(judged.ok(), c.ran) << c.raw.stdout_bytes;
    if (c.ran) {
      EXPECT_EQ(judged->stdout_bytes, c.stdout_left);
      EXPECT_EQ(judged->stderr_bytes, c.raw.stderr_bytes);
      EXPECT_EQ(judged->exit_code, c.raw.exit_code);
    } else {
      EXPECT_EQ(judged.error().kind, BackendError::Kind::Privilege);
      EXPECT_EQ(judged.error().message, c.message);
      EXPECT_EQ(judged.error().exit_status, c.raw.exit_code);
    }
  }
}

}  // namespace
}  // namespace quorvane
