// Socket address strings, their five messages, and the whole-field listening
// test on `ss` output.
#include "modules/socket_spec.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

// The port takes a leading plus and leading zeros. needle() is address:port with the port written
// plainly, or the bare path for unix. An IPv6 address keeps its brackets, and a unix path may be
// relative and contain spaces.
TEST(ParseSocketSpec, Accepted) {
  struct Case {
    const char* spec;
    const char* protocol;
    const char* address;
    uint16_t port;
    const char* needle;
  };
  const Case cases[] = {
      {"tcp://127.0.0.1:8080", "tcp", "127.0.0.1", 8080, "127.0.0.1:8080"},
      {"udp://[::1]:53", "udp", "[::1]", 53, "[::1]:53"},
      {"tcp://host:+22", "tcp", "host", 22, "host:22"},
      {"tcp://h:0065535", "tcp", "h", 65535, "h:65535"},
      {"unix:///run/x.sock", "unix", "/run/x.sock", 0, "/run/x.sock"},
      {"unix://relative path", "unix", "relative path", 0, "relative path"},
  };
  for (const auto& c : cases) {
    auto spec = parse_socket_spec(c.spec);
    ASSERT_TRUE(spec.ok()) << c.spec << ": " << spec.error().message;
    EXPECT_STREQ(spec->protocol(), c.protocol);
    EXPECT_EQ(spec->address, c.address);
    EXPECT_EQ(spec->port, c.port);
    EXPECT_EQ(spec->needle(), c.needle);
  }
}

// The message depends on the case. No colon means a missing port, and an empty host means an empty
// address. Non-digits, values over 65535, a minus, a lone plus, an empty port or a leading space
// all give an invalid port. An empty unix path has its own message. The scheme is matched
// case-sensitively and needs "://". Every refusal is of kind Command.
TEST(ParseSocketSpec, Rejected) {
  const std::pair<const char*, const char*> cases[] = {
      {"tcp://localhost", "missing port in tcp spec: localhost"},
      {"udp://", "missing port in udp spec: "},
      {"tcp://:80", "empty address in tcp spec: :80"},
      {"tcp://:x", "invalid port in tcp spec: x"},
      {"tcp://host:http", "invalid port in tcp spec: http"},
      {"tcp://host:65536", "invalid port in tcp spec: 65536"},
      {"tcp://host:-1", "invalid port in tcp spec: -1"},
      {"tcp://host:+", "invalid port in tcp spec: +"},
      {"tcp://host:", "invalid port in tcp spec: "},
      {"tcp://host: 1", "invalid port in tcp spec:  1"},
      {"unix://", "empty unix socket path"},
      {"TCP://host:1", "unknown socket scheme in: TCP://host:1"},
      {"http://x:1", "unknown socket scheme in: http://x:1"},
      {"tcp:", "unknown socket scheme in: tcp:"},
      {"", "unknown socket scheme in: "},
  };
  for (const auto& [text, message] : cases) {
    auto spec = parse_socket_spec(text);
    ASSERT_FALSE(spec.ok()) << text;
    EXPECT_EQ(spec.error().message, message) << text;
    EXPECT_EQ(spec.error().kind, BackendError::Kind::Command);
  }
}

TEST(ListsSocket, WholeFieldsOnly) {
  const char* tcp =
      "LISTEN 0      128          0.0.0.0:2222      0.0.0.0:*\n"
      "LISTEN 0      128         10.0.0.0:22        0.0.0.0:*\n"
      "LISTEN 0      4096           [::1]:631          [::]:*\n"
      "LISTEN 0      128                *:80               *:*";
  EXPECT_FALSE(lists_socket(tcp, "0.0.0.0:22"));
  EXPECT_TRUE(lists_socket(tcp, "0.0.0.0:2222"));
  EXPECT_TRUE(lists_socket(tcp, "10.0.0.0:22"));
  EXPECT_TRUE(lists_socket(tcp, "[::1]:631"));
  EXPECT_FALSE(lists_socket(tcp, "0.0.0.0:80"));  // no wildcard expansion
  EXPECT_TRUE(lists_socket(tcp, "*:80"));
  const char* unix_sockets =
      "u_str LISTEN 0 4096 /run/dbus/system_bus_socket.old 1234 * 0\n"
      "u_str LISTEN 0 4096 /run/x.sock 1235 * 0";
  EXPECT_FALSE(lists_socket(unix_sockets, "/run/dbus/system_bus_socket"));
  EXPECT_TRUE(lists_socket(unix_sockets, "/run/x.sock"));
  EXPECT_FALSE(lists_socket("", "/run/x.sock"));
}

}  // namespace
}  // namespace quorvane
