// The connection-string grammar on a table of accepted and rejected texts.
#include "connection_string.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

struct Accepted {
  const char* text;
  const char* host;
  std::optional<std::string> user;
  std::optional<uint16_t> port;
};

TEST(ConnectionString, LocalForms) {
  for (const char* text : {"", "local://"}) {
    auto parsed = parse_connection_string(text);
    ASSERT_TRUE(std::holds_alternative<Target>(parsed)) << text;
    EXPECT_TRUE(std::holds_alternative<LocalTarget>(std::get<Target>(parsed))) << text;
  }
}

TEST(ConnectionString, SshForms) {
  const Accepted cases[] = {
      {"ssh://host", "host", std::nullopt, std::nullopt},
      {"ssh://host:22", "host", std::nullopt, 22},
      {"ssh://host:+22", "host", std::nullopt, 22},
      {"ssh://host:0", "host", std::nullopt, 0},
      {"ssh://host:0065535", "host", std::nullopt, 65535},
      {"ssh://me@host:2222", "host", "me", 2222},
      {"ssh://@host", "host", "", std::nullopt},
      {"ssh://a@b@c", "c", "a@b", std::nullopt},
      {"ssh://u:x@h", "h", "u:x", std::nullopt},
      {"ssh://[::1]:22", "[::1]", std::nullopt, 22},
      {"ssh://fe80::1", "fe80:", std::nullopt, 1},
      {"ssh://host/path?q", "host/path?q", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_connection_string(c.text);
    ASSERT_TRUE(std::holds_alternative<Target>(parsed)) << c.text;
    const auto* ssh = std::get_if<SshTarget>(&std::get<Target>(parsed));
    ASSERT_NE(ssh, nullptr) << c.text;
    EXPECT_EQ(ssh->host, c.host) << c.text;
    EXPECT_EQ(ssh->user, c.user) << c.text;
    EXPECT_EQ(ssh->port, c.port) << c.text;
  }
}

TEST(ConnectionString, Rejected) {
  const std::pair<const char*, const char*> cases[] = {
      {"ssh://", "empty hostname"},
      {"ssh://user@", "empty hostname"},
      {"ssh://:22", "empty hostname"},
      {"ssh://:x", "invalid port: x"},
      {"ssh://host:", "invalid port: "},
      {"ssh://host:65536", "invalid port: 65536"},
      {"ssh://host:-1", "invalid port: -1"},
      {"ssh://host:+", "invalid port: +"},
      {"ssh://host:99999999999999999999", "invalid port: 99999999999999999999"},
      {"ssh://host: 22", "invalid port:  22"},
      {"SSH://host", "unknown scheme in connection string: SSH://host"},
      {"local://x", "unknown scheme in connection string: local://x"},
      {"sftp://x", "unknown scheme in connection string: sftp://x"},
      {"host", "unknown scheme in connection string: host"},
  };
  for (const auto& [text, reason] : cases) {
    auto parsed = parse_connection_string(text);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << text;
    EXPECT_EQ(std::get<std::string>(parsed), reason) << text;
  }
}

}  // namespace
}  // namespace quorvane
