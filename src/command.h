// What one command produced, raw (RawOutput) and as `run` reports it
// (CommandResultValue, the native half of the CommandResult class).
#pragma once

#include <cstdint>
#include <string>

namespace quorvane {

struct RawOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int32_t exit_code = 0;  // -1 when the process ended without an exit status
};

class CommandOutput;

struct CommandResultValue {
  int32_t rc = 0;
  std::string stdout_text;  // decoded, untrimmed
  std::string stderr_text;
  std::string command;

  static CommandResultValue from_output(const CommandOutput& output, std::string command);
};

}  // namespace quorvane
