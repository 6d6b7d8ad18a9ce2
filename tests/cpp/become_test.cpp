// A wrapped command: the password only ever on standard input, and only when
// the method asks; the method's refusal told from the program's own output
// and status, wherever an rc file's chatter puts the started line.
#include "become.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backend/method_input.h"

namespace quorvane {
namespace {

Become as(Become::Method method, std::optional<std::string> password = {}) {
  Become become;
  become.method = method;
  become.user = "app";
  become.password = std::move(password);
  return become;
}

const std::vector<std::string> kArgs = {"-c", "it's; $HOME"};

TEST(Become, EachMethodRunsTheWrapperAsTheUserAndNoWordHoldsThePassword) {
  struct Case {
    Become become;
    std::vector<std::string> words_before_script;  // program, then arguments
    bool script_last;                              // su names the user after it
    std::string prompt;
  } cases[] = {
      {as(Become::Method::Sudo), {"sudo", "-n", "-u", "app", "--", "/bin/sh", "-c"}, true, ""},
      {as(Become::Method::Sudo, "pw 'x"),
       {"sudo", "-S", "-p", "[quorvane: sudo password, key t0k]", "-u", "app", "--", "/bin/sh",
        "-c"},
       true,
       "[quorvane: sudo password, key t0k]"},
      {as(Become::Method::Doas), {"doas", "-n", "-u", "app", "--", "/bin/sh", "-c"}, true, ""},
      // su reads a password on standard input: a shell gives it the null
      // device there, and our pipe as descriptor 3.
      {as(Become::Method::Su),
       {"/bin/sh", "-c", "exec su -s /bin/sh -c \"$0\" \"$1\" 3<&0 </dev/null"},
       false,
       ""},
  };
  for (const Case& c : cases) {
    BecomeCommand command = become_command(c.become, "stat", kArgs, "t0k");
    std::vector<std::string> words = {command.program};
    words.insert(words.end(), command.args.begin(), command.args.end());
    const std::string script = c.script_last ? words.back() : words[words.size() - 2];
    words.resize(words.size() - (c.script_last ? 1 : 2));
    EXPECT_EQ(words, c.words_before_script);
    EXPECT_EQ(command.talk.prompt, c.prompt);
    EXPECT_EQ(command.talk.password, c.become.password.value_or(""));
    EXPECT_EQ(command.talk.started_line, "quorvane-became-t0k");
    EXPECT_TRUE(script.ends_with(
        "printf '\\n%s\\n' quorvane-became-t0k && printf '\\n%s\\n' quorvane-became-t0k >&2 && "
        "exec stat -c 'it'\\''s; $HOME' </dev/null 3<&-"))
        << script;
    for (const std::string& word : command.args) EXPECT_EQ(word.find("pw 'x"), std::string::npos);
  }
}

TEST(Become, TokensAreFreshForEachCommand) {
  const std::string a = become_token(), b = become_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

TEST(Become, TheProgramsOutputFollowsTheStartedLineAndAnythingElseIsARefusal) {
  const std::string L = "quorvane-became-t0k";
  const std::string P = "[quorvane: sudo password, key t0k]";
  struct Case {
    RawOutput raw;
    bool ran;
    std::string stdout_left;
    std::string stderr_left;
    std::string message;
  } cases[] = {
      {{L + "\nout\n", L + "\nerr\n", 1}, true, "out\n", "err\n", ""},
      {{L + "\n", L + "\n", 0}, true, "", "", ""},
      // An rc file's greeting and sudo's prompt and lecture come first.
      {{"Welcome!\n" + L + "\nout", "motd\n" + P + "\n" + L + "\nerr", 0}, true, "out", "err", ""},
      // The program prints the line too: only the first one is ours.
      {{L + "\n" + L + "\n", L + "\n", 0}, true, L + "\n", "", ""},
      // The program's own status 1 and a complaint of its own are its own.
      {{L + "\n", L + "\nsudo: it says so itself\n", 1}, true, "", "sudo: it says so itself\n", ""},
      {{"", "sudo: a password is required\n", 1},
       false,
       "",
       "",
       "sudo refused to run the command as app on ssh://h: sudo: a password is required"},
      // Asked again: the password was wrong, whatever sudo says after.
      {{"", P + "Sorry, try again.\n" + P + "sudo: no password was provided\n", 1},
       false,
       "",
       "",
       "sudo refused to run the command as app on ssh://h: incorrect password"},
      {{"", P + "\nsudo: unknown user app\nsudo: error initializing audit plugin\n", 1},
       false,
       "",
       "",
       "sudo refused to run the command as app on ssh://h: sudo: unknown user app"},
      {{"", P + "app is not in the sudoers file.\r\n", 1},
       false,
       "",
       "",
       "sudo refused to run the command as app on ssh://h: app is not in the sudoers file."},
      {{"", "", 1}, false, "", "", "sudo refused to run the command as app on ssh://h"},
      // Not a whole line: an rc file printing a line like it, a guess at
      // the token, or the line cut short.
      {{"x" + L + "\n", "", 0}, false, "", "", "sudo refused to run the command as app on ssh://h"},
      {{L + "x\n", "", 0}, false, "", "", "sudo refused to run the command as app on ssh://h"},
      {{"quorvane-became-0000\n", "", 0},
       false,
       "",
       "",
       "sudo refused to run the command as app on ssh://h"},
      {{L, "", 0}, false, "", "", "sudo refused to run the command as app on ssh://h"},
  };
  BecomeCommand command = become_command(as(Become::Method::Sudo, "pw"), "id", {}, "t0k");
  for (const Case& c : cases) {
    Result<RawOutput> judged = judge_become(c.raw, command, as(Become::Method::Sudo), "ssh://h");
    ASSERT_EQ(judged.ok(), c.ran) << c.raw.stdout_bytes;
    if (c.ran) {
      EXPECT_EQ(judged->stdout_bytes, c.stdout_left);
      EXPECT_EQ(judged->stderr_bytes, c.stderr_left);
      EXPECT_EQ(judged->exit_code, c.raw.exit_code);
    } else {
      EXPECT_EQ(judged.error().kind, BackendError::Kind::Privilege);
      EXPECT_EQ(judged.error().message, c.message);
      EXPECT_EQ(judged.error().exit_status, c.raw.exit_code);
      EXPECT_EQ(judged.error().stderr_tail.find(P), std::string::npos);
    }
  }
}

// What the method would read from its input now, without waiting.
std::string readable(int fd) {
  std::string got;
  pollfd entry{fd, POLLIN, 0};
  char buffer[4096];
  while (::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN)) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

bool at_end_of_file(int fd) {
  pollfd entry{fd, POLLIN, 0};
  char byte;
  return ::poll(&entry, 1, 0) > 0 && ::read(fd, &byte, 1) == 0;
}

// The method's end, kept past the drop (as the method holds it).
int keep_method_end(MethodInput& input) {
  int fd = ::dup(input.command_end());
  input.drop_command_end();
  return fd;
}

TEST(MethodInput, ThePasswordGoesOnlyOnThePromptAndOnlyOnce) {
  MethodTalk talk{"[key 1]", "secret", "started-1"};
  std::unique_ptr<MethodInput> input;
  ASSERT_EQ(MethodInput::open(talk, input), 0);
  EXPECT_GE(input->command_end(), 3);
  const int method_end = keep_method_end(*input);
  // A shell echoing the method's command line shows the prompt too, but
  // not where the method prints it.
  std::string err = "rc chatter\n+ exec sudo -S -p '[key 1]' -u root\n[key";
  input->on_error_output(err);
  EXPECT_EQ(readable(method_end), "");  // half a prompt: not yet
  err += " 1]";
  input->on_error_output(err);
  EXPECT_EQ(readable(method_end), "secret\n");
  input->on_error_output(err);
  EXPECT_EQ(readable(method_end), "");  // the same prompt is answered once
  err += "\nSorry, try again.\n[key 1]";
  input->on_error_output(err);
  EXPECT_TRUE(at_end_of_file(method_end));  // asked again: no second attempt
  ::close(method_end);
}

TEST(MethodInput, AStopTellsTheWatcherOnlyOnceThePasswordIsPast) {
  const MethodTalk with{"[key 2]", "secret", "started-2"};
  struct Case {
    MethodTalk talk;
    std::vector<std::string> err;  // the error output as it grows, before the stop
    std::string read;
  } cases[] = {
      {with, {"[key 2]"}, "secret\n"},  // sudo may still be reading
      {with, {"[key 2]", "[key 2]\nstarted-2\n"}, "secret\nstop\n"},
      {with, {"\nstarted-2\n"}, "stop\n"},    // it never asked
      {{"", "", "started-3"}, {}, "stop\n"},  // no password at all
  };
  for (const Case& c : cases) {
    std::unique_ptr<MethodInput> input;
    ASSERT_EQ(MethodInput::open(c.talk, input), 0);
    const int method_end = keep_method_end(*input);
    for (const std::string& err : c.err) input->on_error_output(err);
    input->stop();
    EXPECT_EQ(readable(method_end), c.read) << c.read;
    EXPECT_TRUE(at_end_of_file(method_end));
    ::close(method_end);
  }
}

TEST(MethodInput, NothingIsWrittenWithoutAPromptNorAfterTheProgramStarted) {
  MethodTalk talk{"[key 2]", "secret", "started-2"};
  std::unique_ptr<MethodInput> input;
  ASSERT_EQ(MethodInput::open(talk, input), 0);
  const int method_end = keep_method_end(*input);
  // The program prints the prompt after it started (it cannot know it, but
  // it is not the method's): ignored.
  input->on_error_output("\nstarted-2\n[key 2]");
  EXPECT_EQ(readable(method_end), "");
  EXPECT_FALSE(at_end_of_file(method_end));  // held open while the run goes on
  input.reset();
  EXPECT_TRUE(at_end_of_file(method_end));
  ::close(method_end);
}

TEST(MethodInput, LinesAreWholeLines) {
  EXPECT_EQ(find_line("a\nLINE\n", "LINE"), 2u);
  EXPECT_EQ(find_line("LINE\n", "LINE"), 0u);
  EXPECT_EQ(find_line("xLINE\nLINE\n", "LINE"), 6u);
  EXPECT_EQ(find_line("LINE", "LINE"), std::string_view::npos);
  EXPECT_EQ(find_line("LINEx\n", "LINE"), std::string_view::npos);
  EXPECT_TRUE(ends_with_prompt("P", "P"));
  EXPECT_TRUE(ends_with_prompt("x\nP", "P"));
  EXPECT_FALSE(ends_with_prompt("'P", "P"));
  EXPECT_FALSE(ends_with_prompt("P'", "P"));
}

}  // namespace
}  // namespace quorvane
