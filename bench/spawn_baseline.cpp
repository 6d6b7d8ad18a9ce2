// Floor for the local spawn benchmarks: start `test -e /etc/passwd` with
// posix_spawnp the way the local backend does for a plain call (stdin
// inherited, stdout and stderr on pipes read to EOF, descriptors above 2
// closed), then reap it with waitpid.
//
//   spawn_baseline seq  COUNT          one child at a time
//   spawn_baseline conc COUNT BATCH    BATCH children started, then all
//                                      drained and reaped; repeated until
//                                      COUNT children have run
//
// Prints "<wall ns per command> <cpu ns per command>", the CPU time being
// this process plus its reaped children.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

char arg0[] = "test";
char arg1[] = "-e";
char arg2[] = "/etc/passwd";
char* child_argv[] = {arg0, arg1, arg2, nullptr};

struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

[[noreturn]] void die(const char* what, int error) {
  std::fprintf(stderr, "spawn_baseline: %s: %s\n", what, std::strerror(error));
  std::exit(2);
}

Child start() {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) die("pipe2", errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  Child child;
  int rc = posix_spawnp(&child.pid, child_argv[0], &actions, nullptr, child_argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("posix_spawnp", rc);
  close(out[1]);
  close(err[1]);
  child.out = out[0];
  child.err = err[0];
  return child;
}

// Reads every open pipe of the batch to EOF, then reaps each child.
void finish(std::vector<Child>& batch) {
  std::vector<pollfd> fds;
  char buf[4096];
  for (;;) {
    fds.clear();
    for (auto& c : batch) {
      if (c.out >= 0) fds.push_back({c.out, POLLIN, 0});
      if (c.err >= 0) fds.push_back({c.err, POLLIN, 0});
    }
    if (fds.empty()) break;
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      die("poll", errno);
    }
    for (auto& p : fds) {
      if (!p.revents) continue;
      ssize_t n = read(p.fd, buf, sizeof buf);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      close(p.fd);
      for (auto& c : batch) {
        if (c.out == p.fd) c.out = -1;
        if (c.err == p.fd) c.err = -1;
      }
    }
  }
  for (auto& c : batch) {
    int status = 0;
    while (waitpid(c.pid, &status, 0) < 0) {
      if (errno != EINTR) die("waitpid", errno);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "spawn_baseline: child exited abnormally (status %d)\n", status);
      std::exit(2);
    }
  }
  batch.clear();
}

long long now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

long long cpu_ns() {
  long long total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage ru;
    getrusage(who, &ru);
    total += (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000000LL +
             (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1000LL;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s seq COUNT | conc COUNT BATCH\n", argv[0]);
    return 2;
  }
  const bool concurrent = std::strcmp(argv[1], "conc") == 0;
  const long count = std::atol(argv[2]);
  const long batch_size = concurrent ? (argc > 3 ? std::atol(argv[3]) : 100) : 1;
  if (count <= 0 || batch_size <= 0) return 2;

  std::vector<Child> batch;
  batch.reserve(batch_size);
  const long long cpu0 = cpu_ns();
  const long long t0 = now_ns();
  long done = 0;
  while (done < count) {
    long n = std::min(batch_size, count - done);
    for (long i = 0; i < n; ++i) batch.push_back(start());
    finish(batch);
    done += n;
  }
  const long long wall = now_ns() - t0;
  const long long cpu = cpu_ns() - cpu0;
  std::printf("%lld %lld\n", wall / count, cpu / count);
  return 0;
}
