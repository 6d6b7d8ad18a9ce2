// The fork generation counter and its pthread_atfork hook.
#include "fork.h"

#include <pthread.h>

#include <atomic>

namespace quorvane {
namespace {

std::atomic<unsigned> g_generation{0};

void after_fork_in_child() { g_generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

unsigned fork_generation() { return g_generation.load(std::memory_order_relaxed); }

void install_fork_handler() {
  static std::atomic<bool> installed{false};
  if (!installed.exchange(true)) pthread_atfork(nullptr, nullptr, after_fork_in_child);
}

}  // namespace quorvane
