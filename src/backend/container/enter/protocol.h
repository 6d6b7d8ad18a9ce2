// What the module and the entry program (main.cpp here) agree on: the
// descriptors the entry program starts with, the order of its arguments, and
// the reports that come back. Included by both; nothing but <cstdint>, which
// the entry program, built without a C library, can include too.
#pragma once

#include <cstdint>

namespace quorvane::enter {

// The entry program's descriptors as it starts: 0-2 are the program's
// standard streams; every descriptor from kImageFd up is closed at once.
constexpr int kEntryReportFd = 3;    // its own report, written once
constexpr int kProgramReportFd = 4;  // handed to the program: its failure before exec
constexpr int kPidFd = 5;            // the container's first process, whose namespaces it joins
constexpr int kRootFd = 6;           // that process's root directory (O_PATH)
constexpr int kImageFd = 7;          // the entry program itself, as the module executed it

// Where starting the program failed. The first group fails in the entry
// program, on the host, before the program exists; the second in the
// program, inside the container, before its execve.
enum class Stage : int32_t {
  Started = 0,  // no failure: the program exists, with `pid`
  Arguments,
  Session,
  Dumpable,
  Join,
  Root,
  Fork,
  // In the program.
  ProgramSession,
  WorkingDirectory,
  Limits,
  BoundingSet,
  AmbientSet,
  Groups,
  Gid,
  Uid,
  Capabilities,
  Exec,
  // Never sent: the module's own, for an entry program that could not be
  // started, or ended without a report.
  Spawn,
  Unreported,
};

// One record, written whole (far below PIPE_BUF, so never split).
struct Report {
  int32_t stage;  // a Stage
  int32_t error;  // the errno of the failure; 0 with Started
  int32_t pid;    // Started: the program, in the module's PID namespace
};

// argv of the entry program: these fixed words, then kArgEnvCount's count of
// KEY=VALUE words (the program's whole environment), then the count of
// program paths to try in order and the paths, then "--", then the program's
// own argv. Numbers are decimal, masks hexadecimal; "-" is an absent mask.
enum Arg {
  kArgWorkingDir = 1,  // absolute, inside the container; "" for "/"
  kArgUid,
  kArgGid,
  kArgGroups,     // supplementary groups, comma-separated; "" for none
  kArgBounding,   // capability bounding set mask, or "-": leave it as it is
  kArgEffective,  // effective and permitted capabilities of a uid-0 program, or "-"
  kArgLastCap,    // the kernel's highest capability number
  kArgLimits,     // "resource,soft,hard;..." (RLIM_INFINITY as its number); "" for none
  kArgEnvCount,
};

}  // namespace quorvane::enter
