// The command log: what every command that ran was, kept for Python's
// `logging` (the "quorvane" logger, and "quorvane.wire" for output). Commands
// finish on runtime threads that do not hold the interpreter lock, so their
// records wait here until the call bridge, holding it, hands them on. Pure;
// no Python here.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.h"

namespace quorvane {

struct CommandRecord {
  std::string host;                    // the connection string
  std::string command_line;            // shell-quoted words
  std::optional<int32_t> exit_status;  // none when the command failed to run
  std::string failure;                 // why it failed to run, when it did
  std::chrono::duration<double> duration{};
  std::string stdout_head, stderr_head;  // the first bytes of each stream
};

// How much of each stream a record keeps.
inline constexpr size_t kOutputHead = 200;

// Whether records are wanted: set by the bridge from the logger's level at
// each call, read by every command. Off, a command pays one atomic load.
inline std::atomic<bool> g_command_log_wanted{false};

// The record of one command that ran on `host` (or failed to run).
CommandRecord command_record(std::string_view host, std::string_view program,
                             std::span<const std::string> args, const Result<RawOutput>& raw,
                             std::chrono::duration<double> duration);

void keep_command_record(CommandRecord record);
// The records kept so far, oldest first; the store is emptied.
std::vector<CommandRecord> take_command_records();

}  // namespace quorvane
