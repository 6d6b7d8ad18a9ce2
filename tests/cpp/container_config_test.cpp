// The engines' inspect output and the container's user database, as the
// direct way into a container reads them.
#include "backend/container_config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace quorvane {
namespace {

TEST(ContainerConfig, PodmanInspect) {
  auto parsed = parse_inspect(R"([{
    "State": {"Status": "running", "Running": true, "Pid": 4242},
    "Config": {"Env": ["PATH=/bin", "HOSTNAME=abc"], "User": "app", "WorkingDir": "/srv"},
    "EffectiveCaps": ["CAP_CHOWN", "CAP_NET_RAW"],
    "BoundingCaps": ["CAP_CHOWN", "CAP_NET_RAW", "CAP_SYS_CHROOT"],
    "HostConfig": {"Ulimits": [{"Name": "RLIMIT_NOFILE", "Soft": 1024, "Hard": 4096}]}
  }])");
  ASSERT_TRUE(std::holds_alternative<ContainerConfig>(parsed));
  const auto& config = std::get<ContainerConfig>(parsed);
  EXPECT_TRUE(config.running);
  EXPECT_EQ(config.pid, 4242);
  EXPECT_EQ(config.env, (std::vector<std::string>{"PATH=/bin", "HOSTNAME=abc"}));
  EXPECT_EQ(config.user, "app");
  EXPECT_EQ(config.working_dir, "/srv");
  EXPECT_EQ(config.effective_caps, (std::vector<int>{0, 13}));
  EXPECT_EQ(config.bounding_caps, (std::vector<int>{0, 13, 18}));
  ASSERT_EQ(config.limits.size(), 1u);
  EXPECT_EQ(config.limits[0].resource, RLIMIT_NOFILE);
  EXPECT_EQ(config.limits[0].soft, 1024u);
  EXPECT_EQ(config.limits[0].hard, 4096u);
  EXPECT_EQ(config.unenterable, "");
}

// Docker: no capability sets, lower-case limit names, -1 for unlimited, a
// null Env; a stopped container.
TEST(ContainerConfig, DockerInspect) {
  auto parsed = parse_inspect(R"([{
    "State": {"Status": "exited", "Running": false, "Pid": 0},
    "Config": {"Env": null, "User": "", "WorkingDir": ""},
    "HostConfig": {"Ulimits": [{"Name": "core", "Soft": -1, "Hard": -1}]}
  }])");
  ASSERT_TRUE(std::holds_alternative<ContainerConfig>(parsed));
  const auto& config = std::get<ContainerConfig>(parsed);
  EXPECT_FALSE(config.running);
  EXPECT_EQ(config.status, "exited");
  EXPECT_TRUE(config.env.empty());
  EXPECT_FALSE(config.effective_caps.has_value());
  ASSERT_EQ(config.limits.size(), 1u);
  EXPECT_EQ(config.limits[0].resource, RLIMIT_CORE);
  EXPECT_EQ(config.limits[0].soft, RLIM_INFINITY);
}

TEST(ContainerConfig, UnknownNamesMakeItUnenterable) {
  auto parsed = parse_inspect(R"({"State": {"Running": true, "Pid": 7}, "Config": {},
    "EffectiveCaps": ["CAP_FUTURE"], "BoundingCaps": []})");
  ASSERT_TRUE(std::holds_alternative<ContainerConfig>(parsed));
  EXPECT_EQ(std::get<ContainerConfig>(parsed).unenterable, "unknown capability CAP_FUTURE");
}

TEST(ContainerConfig, UnreadableInspect) {
  for (const char* text : {"", "[]", "not json", "[1]", R"([{"State": {}}])"}) {
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_inspect(text))) << text;
  }
}

constexpr const char* kPasswd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "# a comment\n"
    "app:x:1000:1000:App:/home/app:/bin/sh\n"
    "broken:x:notanumber:1:::\n";
constexpr const char* kGroup = "root:x:0:\napp:x:1000:\nextra:x:2000:www,app\nwheel:x:10:\n";

TEST(ContainerConfig, ExecUsers) {
  struct Case {
    const char* spec;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    const char* home;
  };
  const Case cases[] = {
      {"", 0, 0, {}, "/root"},
      {"root", 0, 0, {}, "/root"},
      {"app", 1000, 1000, {2000}, "/home/app"},
      {"1000", 1000, 1000, {2000}, "/home/app"},
      {"app:wheel", 1000, 10, {}, "/home/app"},
      {"app:5", 1000, 5, {}, "/home/app"},
      {"4242", 4242, 0, {}, "/"},
      {"4242:4243", 4242, 4243, {}, "/"},
  };
  for (const auto& c : cases) {
    auto user = resolve_exec_user(c.spec, kPasswd, kGroup);
    ASSERT_TRUE(user.has_value()) << c.spec;
    EXPECT_EQ(user->uid, c.uid) << c.spec;
    EXPECT_EQ(user->gid, c.gid) << c.spec;
    EXPECT_EQ(user->groups, c.groups) << c.spec;
    EXPECT_EQ(user->home, c.home) << c.spec;
  }
  for (const char* unknown : {"nobody", "broken", "app:nogroup", "nobody:0"}) {
    EXPECT_FALSE(resolve_exec_user(unknown, kPasswd, kGroup).has_value()) << unknown;
  }
}

TEST(ContainerConfig, ExecEnvironment) {
  EXPECT_EQ(exec_environment({"PATH=/bin", "HOSTNAME=x", "HOME=/root", "A=1"}, "/home/app"),
            (std::vector<std::string>{"PATH=/bin", "HOME=/home/app", "A=1"}));
  EXPECT_EQ(exec_environment({"PATH=/bin"}, "/"),
            (std::vector<std::string>{"PATH=/bin", "HOME=/"}));
}

}  // namespace
}  // namespace quorvane
