// The process group's report is cut out of the error output exactly, however
// the output arrives in pieces, and nothing else is ever touched.
#include "backend/ssh/pid_marker.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane {
namespace {

// A report line is this token, the pid digits, a blank, an optional shell version and a newline.
constexpr const char* kToken = "qv-pgid-0123456789abcdef:";

// Feeds `stream` in pieces of `chunk` bytes, scanning after each.
std::string fed(const std::string& stream, size_t chunk, PidMarker& marker) {
  // After each piece, scan() gets the whole text received so far, not just the new piece, and may
  // cut a report out of it in place. The text is returned with all cuts made.
  std::string text;
  for (size_t at = 0; at < stream.size(); at += chunk) {
    text += stream.substr(at, chunk);
    marker.scan(text);
  }
  return text;
}

TEST(PidMarker, TheReportGoesBeforeTheCommandOnErrorOutput) {
  const std::string report =
      "printf 'qv-pgid-0123456789abcdef:%d %s\\n' \"$$\" \"${BASH_VERSION-}\" >&2";
  // Glued wraps the report in "$(" and ")" so it can stand inside a word. Leading runs it as a
  // separate command followed by "; ".
  EXPECT_EQ(PidMarker(kToken).report_prefix(PidMarker::Form::Glued), "$(" + report + ")");
  EXPECT_EQ(PidMarker(kToken).report_prefix(PidMarker::Form::Leading), report + "; ");
  const std::string a = PidMarker::random().report_prefix(PidMarker::Form::Glued),
                    b = PidMarker::random().report_prefix(PidMarker::Form::Glued);
  // Two random markers must give different reports, so each command gets its own token.
  EXPECT_NE(a, b);
}

TEST(PidMarker, OnlyShellsThatExecTheLastCommandOfAListGetTheLeadingForm) {
  // Accepted versions are major.minor at 5.2 or above. An empty string, a bare or dotted "5", text
  // before the digits and "52" without a dot are all rejected.
  for (const char* version : {"5.2.15(1)-release", "5.2.37(1)-release", "5.3.0(1)-rc1", "6.0"}) {
    EXPECT_TRUE(execs_last_of_list(version)) << version;
  }
  for (const char* version :
       {"", "5.1.16(1)-release", "4.4.20(1)-release", "5", "5.", "x5.2", "52"}) {
    EXPECT_FALSE(execs_last_of_list(version)) << version;
  }
}

struct Case {
  const char* name;
  std::string stream;
  std::string expected;
  std::optional<int> pid;
  std::string shell_version;
};

TEST(PidMarker, CutsExactlyTheFirstReportInAnyChunking) {
  const std::string token = kToken;
  const std::string bash = " 5.2.15(1)-release\n";
  const std::string long_version = " " + std::string(65, 'v') + "\n";
  // Only the first well-formed report is cut and read. Rejected lines stay in the text, and
  // scanning continues to a later report. A line is rejected for a missing newline, no blank after
  // the pid, non-digits, ten digits, a 65-character version, or a pid of 0. Once "0" is left in
  // place, the later report with pid 1 stays too. Bytes of any value around a report are kept
  // exactly.
  const Case cases[] = {
      {"alone", token + "4242 \n", "", 4242, ""},
      {"from bash", token + "4242" + bash, "", 4242, "5.2.15(1)-release"},
      {"program writes at once", token + "4242 \nerr\n" + token + "77 \n",
       "err\n" + token + "77 \n", 4242, ""},
      {"login noise first", "bashrc says hi\n" + token + "31337" + bash + "boom",
       "bashrc says hi\nboom", 31337, "5.2.15(1)-release"},
      {"no newline after the report yet", token + "12 5.2", token + "12 5.2", std::nullopt, ""},
      {"no blank after the pid", token + "12\n" + token + "13 \n", token + "12\n", 13, ""},
      {"not digits", token + "x1 \n" + token + "99 \n", token + "x1 \n", 99, ""},
      {"no digits", token + " \n", token + " \n", std::nullopt, ""},
      {"too many digits", token + "1234567890 \n", token + "1234567890 \n", std::nullopt, ""},
      {"version too long", token + "12" + long_version + token + "13 \n",
       token + "12" + long_version, 13, ""},
      {"group of the killer itself", token + "0 \n" + token + "1 \n",
       token + "0 \n" + token + "1 \n", std::nullopt, ""},
      {"part of the token", std::string(kToken, 10) + "55 \n", std::string(kToken, 10) + "55 \n",
       std::nullopt, ""},
      {"bytes of every kind", std::string("\0\xff\n", 3) + token + "8 \n" + std::string("\0", 1),
       std::string("\0\xff\n\0", 4), 8, ""},
  };
  for (const Case& c : cases) {
    // Chunk sizes go to one past the stream length, so the token and report are split at every
    // byte, and the stream is also fed in a single piece.
    for (size_t chunk = 1; chunk <= c.stream.size() + 1; ++chunk) {
      PidMarker marker(kToken);
      EXPECT_EQ(fed(c.stream, chunk, marker), c.expected) << c.name << ", chunk " << chunk;
      // pid() stays empty when no report was accepted. shell_version() is empty when the report
      // had only a blank before its newline.
      EXPECT_EQ(marker.pid(), c.pid) << c.name << ", chunk " << chunk;
      EXPECT_EQ(marker.shell_version(), c.shell_version) << c.name << ", chunk " << chunk;
    }
  }
}

}  // namespace
}  // namespace quorvane
