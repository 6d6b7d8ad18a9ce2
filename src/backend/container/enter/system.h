// What the entry program has instead of a C library: the process entry point
// and raw system calls, which return -errno on failure. No C library runs in
// it at all, so its start costs no more than an execve (a static glibc's own
// start-up, CPU identification and all, costs several times a whole entry
// on the virtual machines we run on), and nothing but the calls written
// here runs between its start and the program's execve.
#pragma once

#include <asm/unistd.h>

#include <cstddef>
#include <cstdint>

namespace quorvane::enter::sys {

#if defined(__x86_64__)
inline long call(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  long result;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                   : "rcx", "r11", "memory");
  return result;
}
#elif defined(__aarch64__)
inline long call(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  return x0;
}
#else
#error "the entry program knows the system calls of x86-64 and AArch64 only"
#endif

template <class... Args>
long call(long n, Args... args) {
  return call(n, (long)args...);
}

[[noreturn]] inline void exit(int status) {
  for (;;) call(__NR_exit_group, status);
}

}  // namespace quorvane::enter::sys
