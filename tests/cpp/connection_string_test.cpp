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

TEST(ConnectionString, ContainerForms) {
  using Engine = ContainerTarget::Engine;
  using Exec = ContainerTarget::Exec;
  struct Case {
    const char* text;
    Engine engine;
    const char* name;
    std::optional<std::string> user;
    Exec exec;
  };
  const Case cases[] = {
      {"podman://web", Engine::Podman, "web", std::nullopt, Exec::Auto},
      {"docker://web", Engine::Docker, "web", std::nullopt, Exec::Auto},
      {"podman://app@web", Engine::Podman, "web", "app", Exec::Auto},
      {"docker://1000:5@web-1", Engine::Docker, "web-1", "1000:5", Exec::Auto},
      {"podman://a@b@web", Engine::Podman, "web", "a@b", Exec::Auto},
      {"podman://web?exec=engine", Engine::Podman, "web", std::nullopt, Exec::Engine},
      {"podman://app@web?exec=namespaces", Engine::Podman, "web", "app", Exec::Namespaces},
      {"podman://web?exec=auto", Engine::Podman, "web", std::nullopt, Exec::Auto},
      {"podman://web:8080", Engine::Podman, "web:8080", std::nullopt, Exec::Auto},
      {"podman://we-b", Engine::Podman, "we-b", std::nullopt, Exec::Auto},
      // The largest real ids, and leading zeros.
      {"podman://4294967294:4294967294@web", Engine::Podman, "web", "4294967294:4294967294",
       Exec::Auto},
      {"podman://007:00@web", Engine::Podman, "web", "007:00", Exec::Auto},
      {"podman://app:@web", Engine::Podman, "web", "app:", Exec::Auto},
  };
  for (const auto& c : cases) {
    auto parsed = parse_connection_string(c.text);
    ASSERT_TRUE(std::holds_alternative<Target>(parsed)) << c.text;
    const auto* container = std::get_if<ContainerTarget>(&std::get<Target>(parsed));
    ASSERT_NE(container, nullptr) << c.text;
    EXPECT_EQ(container->engine, c.engine) << c.text;
    EXPECT_EQ(container->name, c.name) << c.text;
    EXPECT_EQ(container->user, c.user) << c.text;
    EXPECT_EQ(container->exec, c.exec) << c.text;
  }
}

TEST(ConnectionString, Rejected) {
  const std::pair<const char*, const char*> cases[] = {
      {"ssh://", "empty hostname"},
      {"ssh://user@", "empty hostname"},
      {"ssh://:22", "empty hostname"},
      {"ssh://-V", "hostname starts with '-': -V"},
      {"ssh://root@-oProxyCommand=x:22", "hostname starts with '-': -oProxyCommand=x"},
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
      {"podman://", "empty container name"},
      {"docker://app@", "empty container name"},
      {"podman://@web", "empty user"},
      {"podman://-web", "container name starts with '-': -web"},
      {"podman://--user=root@web", "user starts with '-': --user=root"},
      {"podman://w\teb", "container name holds a control character"},
      {"podman://a\x7f@web", "user holds a control character"},
      // (uid_t)-1 is "unchanged" to setresuid: no user may be written so.
      {"podman://4294967295@web", "user id out of range: 4294967295"},
      {"podman://04294967295@web", "user id out of range: 04294967295"},
      {"podman://4294967296@web", "user id out of range: 4294967296"},
      {"podman://99999999999999999999@web", "user id out of range: 99999999999999999999"},
      {"podman://0:4294967295@web", "group id out of range: 4294967295"},
      {"docker://app:4294967295@web", "group id out of range: 4294967295"},
      {"podman://4294967295:4294967295@web", "user id out of range: 4294967295"},
      {"podman://-1@web", "user starts with '-': -1"},
      {"podman://app:-1@web", "group starts with '-': -1"},
      {"podman://web?", "unknown option: "},
      {"podman://web?exec=ssh", "unknown option: exec=ssh"},
      {"podman://web?exec=engine&x=1", "unknown option: exec=engine&x=1"},
      {"podman://web?exec=engine?", "unknown option: exec=engine?"},
      {"PODMAN://web", "unknown scheme in connection string: PODMAN://web"},
      {"podman:/web", "unknown scheme in connection string: podman:/web"},
  };
  for (const auto& [text, reason] : cases) {
    auto parsed = parse_connection_string(text);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << text;
    EXPECT_EQ(std::get<std::string>(parsed), reason) << text;
  }
}

}  // namespace
}  // namespace quorvane
