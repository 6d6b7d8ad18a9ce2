// `ps` lines of one to many tokens, names with blanks, pids that do not parse.
#include "modules/process_parse.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

// Fields split on runs of blanks, tab and no-break space included. The first three are pid, user
// and command, and the rest is args, trimmed at both ends with inner spacing kept. A command like
// "tmux:" ends at its blank. Fewer than three fields give nullopt.
TEST(ParsePsLine, Tokens) {
  struct Case {
    const char* line;
    std::optional<ProcessRecord> record;
  };
  const Case cases[] = {
      {"  812 root     sshd     sshd: /usr/sbin/sshd  -D  ",
       ProcessRecord{"812", "root", "sshd", "sshd: /usr/sbin/sshd  -D"}},
      {"7 alice bash", ProcessRecord{"7", "alice", "bash", ""}},
      {"7\talice\u00a0bash x", ProcessRecord{"7", "alice", "bash", "x"}},
      {"9 bob tmux: server tmux new", ProcessRecord{"9", "bob", "tmux:", "server tmux new"}},
      {"7 alice", std::nullopt},
      {"7", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ps_line(c.line), c.record) << c.line;
}

TEST(ParsePsRecords, SkipsWhatDoesNotParseAndKeepsOrder) {
  // The two-field line and the blank line are skipped. The trailing \r is not part of the args.
  auto records = parse_ps_records("1 root init\n2 root\n\n3 daemon cron -f\r\n");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].pid, "1");
  EXPECT_EQ(records[1].args, "-f");
}

// The whole rest of the line after the pid must equal the name. Pids with a sign, even a minus,
// are kept. Non-numbers and values beyond int32 are dropped, and so are lines with no command.
TEST(PidsOf, WholeCommandColumnAndNumericPids) {
  const char* output =
      "  10 tmux: server\n"
      "  11 tmux\n"
      "  x1 tmux\n"
      "99999999999 tmux\n"
      "  +12 tmux\n"
      "  13 tmuxx\n"
      "  14\n"
      "  -15 tmux";
  EXPECT_EQ(pids_of(output, "tmux"), (std::vector<int32_t>{11, 12, -15}));
  EXPECT_EQ(pids_of(output, "tmux: server"), (std::vector<int32_t>{10}));
  EXPECT_EQ(pids_of("", "tmux"), std::vector<int32_t>{});
}

TEST(CountOf, WholeTrimmedLines) {
  // Only lines equal to the name after trimming both ends are counted.
  const char* output = "bash\n  bash  \nbashful\nba\n";
  EXPECT_EQ(count_of(output, "bash"), 2);
  EXPECT_EQ(count_of(output, "ba"), 1);
  EXPECT_EQ(count_of(output, "sh"), 0);
}

}  // namespace
}  // namespace quorvane
