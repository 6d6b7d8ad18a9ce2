// Shared command shapes of the probes.
#include "modules/common.h"

namespace quorvane {

Op<bool> exit_ok(HostPtr host, std::string program, std::vector<std::string> args) {
  QV_TRY(output, co_await host->execute(std::move(program), std::move(args)));
  co_return output->exit_code() == 0;
}

Op<std::string> trimmed_stdout(HostPtr host, std::string program, std::vector<std::string> args) {
  QV_TRY(output, co_await host->execute(std::move(program), std::move(args)));
  co_return std::string(output->stdout());
}

Op<CommandOutput> succeeded(HostPtr host, std::string program, std::vector<std::string> args,
                            std::string subject) {
  QV_TRY(output, co_await host->execute(program, std::move(args)));
  if (output->exit_code() != 0) {
    co_return output->explain(BackendError::command(
        program + " failed for '" + subject + "': " + decode_utf8_lossy(output->stderr_bytes())));
  }
  co_return std::move(*output);
}

Op<std::string> succeeded_stdout(HostPtr host, std::string program, std::vector<std::string> args,
                                 std::string subject) {
  QV_TRY(output, co_await succeeded(std::move(host), std::move(program), std::move(args),
                                    std::move(subject)));
  co_return std::string(output->stdout());
}

std::string path_operand(std::string path) {
  if (path.starts_with('-')) path.insert(0, "./");
  return path;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  if (text.empty()) return lines;
  for (;;) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace quorvane
