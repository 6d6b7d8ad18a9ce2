// Reading `ps` output: records of `ps -eo pid,user,comm,args`, and pids by
// command name from `ps -eo pid,comm`. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// One line of the table; Python sees it as a dict with these four keys.
struct ProcessRecord {
  std::string pid;
  std::string user;
  std::string comm;
  std::string args;

  bool operator==(const ProcessRecord&) const = default;
};

// "  812 root     sshd     sshd: /usr/sbin/sshd -D" -> pid, user, comm, args.
// Fewer than three tokens: nothing. A command name with a blank is cut at it.
std::optional<ProcessRecord> parse_ps_line(std::string_view line);

// Records of every line that parses, in output order.
std::vector<ProcessRecord> parse_ps_records(std::string_view trimmed_output);

// The pids of lines whose whole command column equals `comm`; lines whose pid
// does not parse are skipped.
std::vector<int32_t> pids_of(std::string_view trimmed_output, std::string_view comm);

// Lines that, trimmed, equal `comm`.
int32_t count_of(std::string_view trimmed_output, std::string_view comm);

}  // namespace quorvane
