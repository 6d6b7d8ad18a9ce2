// One atomic word: the fork generation the count belongs to, and the count.
// No lock, so a child after fork() never finds one held by a thread of its
// parent; a count left over from the parent is simply of another generation.
#include "cancels_in_flight.h"

#include <atomic>
#include <cstdint>
#include <thread>

#include "fork.h"

namespace quorvane::cancels_in_flight {
namespace {

std::atomic<uint64_t> g_count{0};

uint64_t word(unsigned generation, uint32_t count) { return (uint64_t{generation} << 32) | count; }
unsigned generation_of(uint64_t value) { return static_cast<unsigned>(value >> 32); }
uint32_t count_of(uint64_t value) { return static_cast<uint32_t>(value); }

// How often the exit's wait looks again; it lasts a second or two at most.
constexpr std::chrono::milliseconds kPoll{2};

}  // namespace

unsigned begin() {
  const unsigned generation = fork_generation();
  uint64_t seen = g_count.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    const uint32_t count = generation_of(seen) == generation ? count_of(seen) : 0;
    next = word(generation, count + 1);
  } while (!g_count.compare_exchange_weak(seen, next, std::memory_order_acq_rel));
  return generation;
}

void end(unsigned ticket) {
  uint64_t seen = g_count.load(std::memory_order_relaxed);
  while (generation_of(seen) == ticket && count_of(seen) > 0 &&
         !g_count.compare_exchange_weak(seen, seen - 1, std::memory_order_acq_rel)) {
  }
}

bool wait_until(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const uint64_t seen = g_count.load(std::memory_order_acquire);
    if (generation_of(seen) != fork_generation() || count_of(seen) == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace quorvane::cancels_in_flight
