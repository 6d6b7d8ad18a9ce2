// Reading `ps` output: records of `ps -eo pid,user,comm,args`, and pids by
// command name from `ps -eo pid,comm`. Pure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// One line of the table, viewing into the output; Python sees it as a dict
// with these four keys.
struct ProcessRecord {
  std::string_view pid;
  std::string_view user;
  std::string_view comm;
  std::string_view args;

  bool operator==(const ProcessRecord&) const = default;
};

// What `list` answers: the output, copied once, and its records. A table of
// thousands of processes is never copied field by field.
struct ProcessTable {
  std::unique_ptr<const std::string> text;
  std::vector<ProcessRecord> records;
};

// "  812 root     sshd     sshd: /usr/sbin/sshd -D" -> pid, user, comm, args.
// Fewer than three tokens: nothing. A command name with a blank is cut at it.
std::optional<ProcessRecord> parse_ps_line(std::string_view line);

// Records of every line that parses, in output order, viewing into the text.
std::vector<ProcessRecord> parse_ps_records(std::string_view trimmed_output);

ProcessTable parse_ps_table(std::string trimmed_output);

// The pids of lines whose whole command column equals `comm`; lines whose pid
// does not parse are skipped.
std::vector<int32_t> pids_of(std::string_view trimmed_output, std::string_view comm);

// Lines that, trimmed, equal `comm`.
int32_t count_of(std::string_view trimmed_output, std::string_view comm);

}  // namespace quorvane
