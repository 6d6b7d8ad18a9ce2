# The portable module, for wheels (scripts/wheels.sh): one that loads on any
# x86-64 Linux with glibc 2.28 or newer, whatever compiler built it.
# - The C++ runtime is linked in, its symbols hidden (--exclude-libs), and
#   the module exports its init function only (module.map): no libstdc++ of
#   the target machine is needed, and none it has can clash with ours.
# - libgcc_s stays shared: every glibc system has it, its unwinder API is
#   stable, and the static unwinder of this g++ calls _dl_find_object (glibc
#   2.35).
# - Every glibc function newer than 2.28 that the module or the static
#   runtime calls goes to src/glibc_compat.cpp (--wrap). scripts/wheels.sh
#   checks the result with objdump and auditwheel.
# The ordinary build leaves all this out: it runs where it was built.
option(QUORVANE_PORTABLE "Link the module to run on glibc 2.28+ (wheels)" OFF)
if(NOT QUORVANE_PORTABLE)
  return()
endif()

set(quorvane_newer_glibc_symbols
  __libc_single_threaded
  __pthread_key_create
  arc4random
  fstat
  fstat64
  lstat
  posix_spawn_file_actions_addclosefrom_np
  pthread_cond_clockwait
  pthread_condattr_setclock
  pthread_create
  pthread_detach
  pthread_getspecific
  pthread_join
  pthread_key_create
  pthread_key_delete
  pthread_once
  pthread_setspecific
  pthread_sigmask
  stat
)
list(TRANSFORM quorvane_newer_glibc_symbols PREPEND "LINKER:--wrap=" OUTPUT_VARIABLE quorvane_wraps)

target_sources(_quorvane PRIVATE src/glibc_compat.cpp)
target_link_options(_quorvane PRIVATE
  -static-libstdc++
  "LINKER:--exclude-libs,ALL"
  "LINKER:--version-script=${CMAKE_CURRENT_SOURCE_DIR}/cmake/module.map"
  ${quorvane_wraps}
)
# Where glibc is older than 2.34 the pinned pthread and dl functions live in
# these two; naming them keeps the module whole wherever it is loaded.
target_link_libraries(_quorvane PRIVATE
  "-Wl,--push-state,--no-as-needed" -l:libpthread.so.0 -l:libdl.so.2 "-Wl,--pop-state")
