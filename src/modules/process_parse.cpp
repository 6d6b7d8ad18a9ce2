// `ps` prints one process a line, columns separated by runs of blanks; only
// the last column (args) may hold blanks of its own.
#include "modules/process_parse.h"

#include "modules/common.h"
#include "parse.h"

namespace quorvane {
namespace {

// The next token and what follows the white space that ends it.
std::optional<std::pair<std::string_view, std::string_view>> next_token(std::string_view text) {
  auto split = split_at_white_space(trim_unicode_whitespace(text));
  if (!split) return std::nullopt;
  return std::pair{trim_unicode_whitespace(split->first), split->second};
}

}  // namespace

std::optional<ProcessRecord> parse_ps_line(std::string_view line) {
  line = trim_unicode_whitespace(line);
  if (line.empty()) return std::nullopt;
  auto pid = next_token(line);
  if (!pid) return std::nullopt;
  auto user = next_token(pid->second);
  if (!user) return std::nullopt;
  std::string_view rest = trim_unicode_whitespace(user->second);
  std::string_view comm = rest, args;
  if (auto split = split_at_white_space(rest)) {
    comm = split->first;
    args = trim_unicode_whitespace(split->second);
  }
  return ProcessRecord{pid->first, user->first, comm, args};
}

std::vector<ProcessRecord> parse_ps_records(std::string_view trimmed_output) {
  std::vector<ProcessRecord> records;
  for (std::string_view line : split_lines(trimmed_output)) {
    if (auto record = parse_ps_line(line)) records.push_back(*record);
  }
  return records;
}

ProcessTable parse_ps_table(std::string trimmed_output) {
  ProcessTable table{std::make_unique<const std::string>(std::move(trimmed_output)), {}};
  table.records = parse_ps_records(*table.text);
  return table;
}

std::vector<int32_t> pids_of(std::string_view trimmed_output, std::string_view comm) {
  std::vector<int32_t> pids;
  for (std::string_view line : split_lines(trimmed_output)) {
    auto split = split_at_white_space(trim_unicode_whitespace(line));
    if (!split || trim_unicode_whitespace(split->second) != comm) continue;
    auto pid = parse_integer<int32_t>(split->first, "pid");
    if (pid.ok()) pids.push_back(pid.value());
  }
  return pids;
}

int32_t count_of(std::string_view trimmed_output, std::string_view comm) {
  int32_t count = 0;
  for (std::string_view line : split_lines(trimmed_output)) {
    if (trim_unicode_whitespace(line) == comm) ++count;
  }
  return count;
}

}  // namespace quorvane
