// The records' store: one lock, held for a push or a swap.
#include "command_log.h"

#include <mutex>

namespace quorvane {
namespace {

// Guards g_records: keep_command_record holds it for one push and take_command_records for one
// swap, so no thread ever waits long.
std::mutex g_lock;
// As a bare heap pointer, the vector is never torn down with the static objects at exit, so a
// record kept that late still finds it alive.
std::vector<CommandRecord>* g_records = new std::vector<CommandRecord>;  // never destroyed

}  // namespace

CommandRecord command_record(std::string_view host, std::string_view program,
                             std::span<const std::string> args, const Result<RawOutput>& raw,
                             std::chrono::duration<double> duration) {
  CommandRecord record{std::string(host), quoted_command_line(program, args)};
  record.duration = duration;
  if (raw.ok()) {
    record.exit_status = raw.value().exit_code;
    // substr stops at the stream's end, so a stream shorter than kOutputHead (200) bytes is kept
    // whole, and an empty one stays empty.
    record.stdout_head = raw.value().stdout_bytes.substr(0, kOutputHead);
    record.stderr_head = raw.value().stderr_bytes.substr(0, kOutputHead);
  } else {
    // A command that failed to run keeps no output heads, and its exit status is whatever the
    // error carries, possibly none.
    record.exit_status = raw.error().exit_status;
    record.failure = raw.error().message;
  }
  return record;
}

void keep_command_record(CommandRecord record) {
  std::lock_guard lock(g_lock);
  g_records->push_back(std::move(record));
}

std::vector<CommandRecord> take_command_records() {
  std::vector<CommandRecord> taken;
  std::lock_guard lock(g_lock);
  // The swap hands over the whole vector without copying it and leaves the empty one behind, so
  // each record is taken exactly once.
  taken.swap(*g_records);
  return taken;
}

}  // namespace quorvane
