// The process group's report is cut out of the error output exactly, however
// the output arrives in pieces, and nothing else is ever touched.
#include "backend/pid_marker.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane {
namespace {

constexpr const char* kToken = "qv-pgid-0123456789abcdef:";

// Feeds `stream` in pieces of `chunk` bytes, scanning after each.
std::string fed(const std::string& stream, size_t chunk, PidMarker& marker) {
  std::string text;
  for (size_t at = 0; at < stream.size(); at += chunk) {
    text += stream.substr(at, chunk);
    marker.scan(text);
  }
  return text;
}

TEST(PidMarker, TheReportGoesBeforeTheCommandOnErrorOutput) {
  EXPECT_EQ(PidMarker(kToken).report_prefix(),
            "$(printf 'qv-pgid-0123456789abcdef:%d\\n' \"$$\" >&2)");
  const std::string a = PidMarker::random().report_prefix(),
                    b = PidMarker::random().report_prefix();
  EXPECT_NE(a, b);
}

struct Case {
  const char* name;
  std::string stream;
  std::string expected;
  std::optional<int> pid;
};

TEST(PidMarker, CutsExactlyTheFirstReportInAnyChunking) {
  const std::string token = kToken;
  const Case cases[] = {
      {"alone", token + "4242\n", "", 4242},
      {"program writes at once", token + "4242\nerr\n" + token + "77\n", "err\n" + token + "77\n",
       4242},
      {"login noise first", "bashrc says hi\n" + token + "31337\nboom", "bashrc says hi\nboom",
       31337},
      {"no newline after the report yet", token + "12", token + "12", std::nullopt},
      {"not digits", token + "x1\n" + token + "99\n", token + "x1\n", 99},
      {"no digits", token + "\n", token + "\n", std::nullopt},
      {"too many digits", token + "1234567890\n", token + "1234567890\n", std::nullopt},
      {"group of the killer itself", token + "0\n" + token + "1\n", token + "0\n" + token + "1\n",
       std::nullopt},
      {"part of the token", std::string(kToken, 10) + "55\n", std::string(kToken, 10) + "55\n",
       std::nullopt},
      {"bytes of every kind", std::string("\0\xff\n", 3) + token + "8\n" + std::string("\0", 1),
       std::string("\0\xff\n\0", 4), 8},
  };
  for (const Case& c : cases) {
    for (size_t chunk = 1; chunk <= c.stream.size() + 1; ++chunk) {
      PidMarker marker(kToken);
      EXPECT_EQ(fed(c.stream, chunk, marker), c.expected) << c.name << ", chunk " << chunk;
      EXPECT_EQ(marker.pid(), c.pid) << c.name << ", chunk " << chunk;
    }
  }
}

}  // namespace
}  // namespace quorvane
