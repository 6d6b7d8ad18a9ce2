// Reading `ps` output. The first byte picks the function: '0' parse_ps_line,
// '1' parse_ps_records and parse_ps_table, '2' pids_of and '3' count_of (the
// command name on the first line, the output after it). Text is decoded and
// trimmed first, as the probe does.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "modules/process_parse.h"
#include "parse.h"

namespace {

using quorvane::ProcessRecord;

// pid, user and command are the first three words; args is the rest of the
// line after the command, trimmed.
std::optional<ProcessRecord> reference_line(std::string_view line) {
  const std::vector<std::string_view> words = fuzz::words(line);
  if (words.size() < 3) return std::nullopt;
  const std::string_view after = line.substr(words[2].data() + words[2].size() - line.data());
  return ProcessRecord{words[0], words[1], words[2], fuzz::trim(after)};
}

void check_line(std::string_view line) {
  const auto record = quorvane::parse_ps_line(line);
  FUZZ_CHECK(record == reference_line(line));
  if (record) {
    for (std::string_view field : {record->pid, record->user, record->comm, record->args}) {
      FUZZ_CHECK(fuzz::contains(line, field));
    }
  }
}

void check_records(std::string_view text) {
  std::vector<ProcessRecord> expected;
  for (std::string_view line : fuzz::lines(text)) {
    if (auto record = reference_line(line)) expected.push_back(*record);
  }
  FUZZ_CHECK(quorvane::parse_ps_records(text) == expected);

  // The table's records view into its own copy of the text.
  const quorvane::ProcessTable table = quorvane::parse_ps_table(std::string(text));
  FUZZ_CHECK(table.records == expected);
  for (const ProcessRecord& record : table.records) {
    for (std::string_view field : {record.pid, record.user, record.comm, record.args}) {
      FUZZ_CHECK(fuzz::contains(*table.text, field));
    }
  }
}

// A line counts for pids_of when, trimmed, it is a first word and then (past
// one White_Space character) exactly the command name, trimmed.
std::vector<int32_t> reference_pids(std::string_view text, std::string_view comm) {
  std::vector<int32_t> pids;
  for (std::string_view line : fuzz::lines(text)) {
    line = fuzz::trim(line);
    const std::vector<std::string_view> words = fuzz::words(line);
    if (words.size() < 2) continue;
    const fuzz::Characters c = fuzz::characters(line.substr(words[0].size()));
    const std::string_view rest = line.substr(words[0].size() + c.starts[1]);
    if (fuzz::trim(rest) != comm) continue;
    if (auto pid = fuzz::reference_integer<int32_t>(words[0], 10).value) pids.push_back(*pid);
  }
  return pids;
}

void check_pids_and_count(std::string_view input, bool pids) {
  const std::string comm = quorvane::decode_utf8_lossy(fuzz::take_line(input));
  const std::string decoded = quorvane::decode_utf8_lossy(input);
  const std::string_view text = fuzz::trim(decoded);
  if (pids) {
    FUZZ_CHECK(quorvane::pids_of(text, comm) == reference_pids(text, comm));
    return;
  }
  int32_t count = 0;
  for (std::string_view line : fuzz::lines(text)) count += fuzz::trim(line) == comm;
  FUZZ_CHECK(quorvane::count_of(text, comm) == count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  const unsigned operation = fuzz::take_choice(input, 4);
  if (operation >= 2) {
    check_pids_and_count(input, operation == 2);
    return 0;
  }
  const std::string decoded = quorvane::decode_utf8_lossy(input);
  if (operation == 0) {
    check_line(decoded);
  } else {
    check_records(fuzz::trim(decoded));
  }
  return 0;
}
