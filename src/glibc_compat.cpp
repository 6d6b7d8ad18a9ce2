// The portable module's view of glibc: built here against a new glibc, it
// must load on glibc 2.28. The link (CMakeLists.txt, QUORVANE_PORTABLE)
// sends every reference to a function newer than 2.28 -- ours, and those of
// the static C++ runtime -- to the __wrap_ functions below, with -Wl,--wrap.
// Each one either calls the same function under the version it had in 2.28
// (pthread_create and its kin moved from libpthread into libc in 2.34 and
// took a new version there; the old one still works everywhere), or, where
// the function is newer than 2.28, finds it at run time and falls back to an
// older equivalent when it is missing. Nothing here runs in the ordinary
// build, which calls glibc directly.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#if !defined(__x86_64__) || !defined(__GLIBC__)
#error "the portable build pins x86-64 glibc symbol versions; build without QUORVANE_PORTABLE"
#endif

// The versions every glibc since 2.3.3 exports on x86-64. Each alias below
// is an undefined symbol bound to one exact version by the assembler.
#define QUORVANE_PIN(alias, symbol, version) __asm__(".symver " #alias ", " #symbol "@" version)

extern "C" {

int quorvane_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
int quorvane_pthread_join(pthread_t, void**);
int quorvane_pthread_detach(pthread_t);
int quorvane_pthread_once(pthread_once_t*, void (*)());
int quorvane_pthread_key_create(pthread_key_t*, void (*)(void*));
int quorvane_pthread_key_delete(pthread_key_t);
void* quorvane_pthread_getspecific(pthread_key_t);
int quorvane_pthread_setspecific(pthread_key_t, const void*);
int quorvane_pthread_sigmask(int, const sigset_t*, sigset_t*);
int quorvane_pthread_condattr_setclock(pthread_condattr_t*, clockid_t);
void* quorvane_dlsym(void*, const char*);
// Gone from the headers since 2.33 but still exported: what stat() and its
// kin called before they became functions of their own.
int __xstat(int, const char*, struct stat*);
int __lxstat(int, const char*, struct stat*);
int __fxstat(int, int, struct stat*);
}

QUORVANE_PIN(quorvane_pthread_create, pthread_create, "GLIBC_2.2.5");
QUORVANE_PIN(quorvane_pthread_join, pthread_join, "GLIBC_2.2.5");
QUORVANE_PIN(quorvane_pthread_detach, pthread_detach, "GLIBC_2.2.5");
QUORVANE_PIN(quorvane_pthread_once, pthread_once, "GLIBC_2.2.5");
QUORVANE_PIN(quorvane_pthread_key_create, pthread_key_create, "GLIBC_2.2.5");
QUORVANE_PIN(quorvane_pthread_key_delete, pthread_key_delete, "GLIBC_2.2.5");
QUORVANE_PIN(quorvane_pthread_getspecific, pthread_getspecific, "GLIBC_2.2.5");
QUORVANE_PIN(quorvane_pthread_setspecific, pthread_setspecific, "GLIBC_2.2.5");
QUORVANE_PIN(quorvane_pthread_sigmask, pthread_sigmask, "GLIBC_2.2.5");
QUORVANE_PIN(quorvane_pthread_condattr_setclock, pthread_condattr_setclock, "GLIBC_2.3.3");
QUORVANE_PIN(quorvane_dlsym, dlsym, "GLIBC_2.2.5");

namespace {

// _STAT_VER on x86-64: the kernel's struct stat, which is glibc's.
constexpr int kStatVersion = 1;

// A glibc function newer than 2.28, or null where this glibc lacks it.
template <typename Function>
Function* optional_function(const char* name) {
  return reinterpret_cast<Function*>(quorvane_dlsym(RTLD_DEFAULT, name));
}

using AddCloseFrom = int(posix_spawn_file_actions_t*, int);
using CondClockWait = int(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*);

AddCloseFrom* const g_add_close_from =
    optional_function<AddCloseFrom>("posix_spawn_file_actions_addclosefrom_np");
CondClockWait* const g_cond_clock_wait = optional_function<CondClockWait>("pthread_cond_clockwait");

// Before 2.34: a close action for each descriptor from `low_fd` up that
// exec would not close by itself. One another thread opens in the meantime
// is inherited, as any would be without the action.
int add_close_inheritable(posix_spawn_file_actions_t* actions, int low_fd) {
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return 0;  // no /proc: descriptors are inherited
  int err = 0;
  while (dirent* entry = ::readdir(listing)) {
    char* end;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || end == entry->d_name || fd < low_fd || fd == ::dirfd(listing)) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC)) continue;
    err = posix_spawn_file_actions_addclose(actions, static_cast<int>(fd));
    if (err) break;
  }
  ::closedir(listing);
  return err;
}

}  // namespace

extern "C" {

// Always false: libstdc++ then always uses atomic reference counts, which is
// correct in any process (the variable itself is new in 2.32).
char __wrap___libc_single_threaded = 0;

int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                          void* arg) {
  return quorvane_pthread_create(thread, attr, start, arg);
}
int __wrap_pthread_join(pthread_t thread, void** result) {
  return quorvane_pthread_join(thread, result);
}
int __wrap_pthread_detach(pthread_t thread) { return quorvane_pthread_detach(thread); }
int __wrap_pthread_once(pthread_once_t* once, void (*init)()) {
  return quorvane_pthread_once(once, init);
}
int __wrap_pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
  return quorvane_pthread_key_create(key, destructor);
}
// libstdc++ takes the address of this one to learn whether threads exist.
int __wrap___pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
  return quorvane_pthread_key_create(key, destructor);
}
int __wrap_pthread_key_delete(pthread_key_t key) { return quorvane_pthread_key_delete(key); }
void* __wrap_pthread_getspecific(pthread_key_t key) { return quorvane_pthread_getspecific(key); }
int __wrap_pthread_setspecific(pthread_key_t key, const void* value) {
  return quorvane_pthread_setspecific(key, value);
}
int __wrap_pthread_sigmask(int how, const sigset_t* set, sigset_t* old) {
  return quorvane_pthread_sigmask(how, set, old);
}
int __wrap_pthread_condattr_setclock(pthread_condattr_t* attr, clockid_t clock) {
  return quorvane_pthread_condattr_setclock(attr, clock);
}

// New in 2.30. Without it, a deadline on another clock becomes one on the
// realtime clock of a condition variable made with the default attributes
// (std::condition_variable's), as libstdc++ itself did before.
int __wrap_pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                  const timespec* deadline) {
  if (g_cond_clock_wait != nullptr) return g_cond_clock_wait(cond, mutex, clock, deadline);
  if (clock == CLOCK_REALTIME) return pthread_cond_timedwait(cond, mutex, deadline);
  timespec now_on_clock, now_real;
  ::clock_gettime(clock, &now_on_clock);
  ::clock_gettime(CLOCK_REALTIME, &now_real);
  int64_t left_ns = (deadline->tv_sec - now_on_clock.tv_sec) * 1'000'000'000LL +
                    (deadline->tv_nsec - now_on_clock.tv_nsec);
  if (left_ns < 0) left_ns = 0;
  int64_t real_ns = now_real.tv_sec * 1'000'000'000LL + now_real.tv_nsec + left_ns;
  timespec real_deadline{static_cast<time_t>(real_ns / 1'000'000'000LL),
                         static_cast<long>(real_ns % 1'000'000'000LL)};
  return pthread_cond_timedwait(cond, mutex, &real_deadline);
}

// New in 2.34.
int __wrap_posix_spawn_file_actions_addclosefrom_np(posix_spawn_file_actions_t* actions,
                                                    int low_fd) {
  if (g_add_close_from != nullptr) return g_add_close_from(actions, low_fd);
  return add_close_inheritable(actions, low_fd);
}

// Functions of their own since 2.33; the same calls as before then.
int __wrap_stat(const char* path, struct stat* buf) { return __xstat(kStatVersion, path, buf); }
int __wrap_lstat(const char* path, struct stat* buf) { return __lxstat(kStatVersion, path, buf); }
int __wrap_fstat(int fd, struct stat* buf) { return __fxstat(kStatVersion, fd, buf); }
int __wrap_fstat64(int fd, struct stat* buf) { return __fxstat(kStatVersion, fd, buf); }

// New in 2.36 (std::random_device's default source): the kernel's generator.
// arc4random cannot fail, and neither may this: a kernel without getrandom
// (older than 3.17) is no place for this module.
uint32_t __wrap_arc4random() {
  uint32_t value;
  while (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    if (errno != EINTR) std::abort();
  }
  return value;
}

}  // extern "C"
