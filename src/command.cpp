// CommandResultValue: what `run` reports for one command, built from its raw
// output.
#include "command.h"

#include <utility>

#include "parse.h"

namespace quorvane {

// Decodes the raw streams itself rather than going through output.stdout():
// `run` hands back the text untrimmed, and standard error has no cache.
CommandResultValue CommandResultValue::from_output(const CommandOutput& output,
                                                   std::string command) {
  return {output.exit_code(), decode_utf8_lossy(output.stdout_bytes()),
          decode_utf8_lossy(output.stderr_bytes()), std::move(command)};
}

}  // namespace quorvane
