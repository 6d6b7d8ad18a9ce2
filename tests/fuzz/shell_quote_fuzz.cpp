// Shell quoting: the input is words separated by NUL bytes (a NUL can never
// be part of a word). Every quoted word must read back as the word under the
// quoting rules of a POSIX shell, with nothing special left outside quotes;
// then a real shell must split the quoted line back into exactly the words.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <span>
#include <string>
#include <vector>

#include "command.h"
#include "fuzz_support.h"

extern char** environ;

namespace {

// Characters no POSIX shell gives a meaning in an argument word.
bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("%+,-./:=@_").find(c) != std::string_view::npos;
}

// The portable filename characters, "+", "," and "=": words of these alone
// read as they are and stay unquoted.
bool portable(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("+,-./=_").find(c) != std::string_view::npos;
}

// Undoes the quoting as a shell does, failing on anything outside quotes
// that a shell would act on.
std::string unquote(std::string_view quoted) {
  std::string word;
  bool inside = false;
  for (size_t i = 0; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if (inside) {
      if (c == '\'') {
        inside = false;
      } else {
        word += c;
      }
    } else if (c == '\'') {
      inside = true;
    } else if (c == '\\') {
      FUZZ_CHECK(i + 1 < quoted.size());
      word += quoted[++i];
    } else {
      FUZZ_CHECK(plain(c));
      word += c;
    }
  }
  FUZZ_CHECK(!inside);
  return word;
}

// What `shell -c script` prints on its standard output; the shell must exit 0.
std::string run_shell(const char* shell, const std::string& script) {
  int pipe_fds[2];
  FUZZ_CHECK(::pipe2(pipe_fds, O_CLOEXEC) == 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  char* argv[] = {const_cast<char*>(shell), const_cast<char*>("-c"),
                  const_cast<char*>(script.c_str()), nullptr};
  pid_t pid;
  FUZZ_CHECK(posix_spawn(&pid, shell, &actions, nullptr, argv, environ) == 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    FUZZ_CHECK(n > 0);
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status;
  while (::waitpid(pid, &status, 0) < 0) FUZZ_CHECK(errno == EINTR);
  FUZZ_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  std::vector<std::string> words;
  for (size_t start = 0;;) {
    const size_t nul = input.find('\0', start);
    words.emplace_back(input.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  std::string expected;
  for (const std::string& word : words) {
    const std::string quoted = quorvane::shell_quote(word);
    FUZZ_CHECK(!quoted.empty());
    FUZZ_CHECK(unquote(quoted) == word);
    bool bare = !word.empty();
    for (char c : word) bare = bare && portable(c);
    if (bare) FUZZ_CHECK(quoted == word);
    expected += word;
    expected += '\0';
  }

  // The quoted words are the only part of the script that varies: printf
  // repeats its format once per word it is given.
  const std::string line =
      words.size() == 1 ? quorvane::shell_quote(words.front())
                        : quorvane::quoted_command_line(words.front(), std::span(words).subspan(1));
  const std::string script = "printf '%s\\0' " + line;
  FUZZ_CHECK(run_shell("/bin/sh", script) == expected);
  if (::access("/bin/bash", X_OK) == 0) FUZZ_CHECK(run_shell("/bin/bash", script) == expected);
  return 0;
}
