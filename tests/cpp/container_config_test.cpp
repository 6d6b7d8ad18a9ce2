// The engines' inspect output and the container's user database, as the
// direct way into a container reads them.
#include "backend/container/container_config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace quorvane {
namespace {

// The Podman output is read in full. Capability names become their Linux numbers in the order
// given: CAP_CHOWN is 0, CAP_NET_RAW is 13 and CAP_SYS_CHROOT is 18. The RLIMIT_NOFILE name maps
// to the <sys/resource.h> constant of that name.
TEST(ContainerConfig, PodmanInspect) {
  auto parsed = parse_inspect(R"([{
    "Id": "abc",
    "State": {"Status": "running", "Running": true, "Pid": 4242},
    "Config": {"Env": ["PATH=/bin", "HOSTNAME=abc"], "User": "app", "WorkingDir": "/srv"},
    "EffectiveCaps": ["CAP_CHOWN", "CAP_NET_RAW"],
    "BoundingCaps": ["CAP_CHOWN", "CAP_NET_RAW", "CAP_SYS_CHROOT"],
    "HostConfig": {"Ulimits": [{"Name": "RLIMIT_NOFILE", "Soft": 1024, "Hard": 4096}]}
  }])");
  ASSERT_TRUE(std::holds_alternative<ContainerConfig>(parsed));
  const auto& config = std::get<ContainerConfig>(parsed);
  EXPECT_TRUE(config.running);
  EXPECT_EQ(config.id, "abc");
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
  // An empty unenterable string is what a fully recognised inspect output leaves behind.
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
  // A capability set that the output does not give at all reads as no value, not as an empty list,
  // so "not reported" stays distinct from "none".
  EXPECT_FALSE(config.effective_caps.has_value());
  ASSERT_EQ(config.limits.size(), 1u);
  EXPECT_EQ(config.limits[0].resource, RLIMIT_CORE);
  // A Soft of -1 becomes RLIM_INFINITY, and the lower-case "core" maps to RLIMIT_CORE just as the
  // RLIMIT_ form does.
  EXPECT_EQ(config.limits[0].soft, RLIM_INFINITY);
}

// A bare object is accepted as well as a one-element array. An unknown capability name does not
// fail the parse; it lands in unenterable as text that names it.
TEST(ContainerConfig, UnknownNamesMakeItUnenterable) {
  auto parsed = parse_inspect(R"({"State": {"Running": true, "Pid": 7}, "Config": {},
    "EffectiveCaps": ["CAP_FUTURE"], "BoundingCaps": []})");
  ASSERT_TRUE(std::holds_alternative<ContainerConfig>(parsed));
  EXPECT_EQ(std::get<ContainerConfig>(parsed).unenterable, "unknown capability CAP_FUTURE");
}

TEST(ContainerConfig, UnreadableInspect) {
  // Each of these comes back as an error string: empty text, an empty array, text that is not
  // JSON, an array whose element is no object, and an object whose State is empty.
  for (const char* text : {"", "[]", "not json", "[1]", R"([{"State": {}}])"}) {
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_inspect(text))) << text;
  }
}

// The broken lines (a comment, a non-numeric uid, a uid or gid of (uid_t)-1, and a uid beyond 32
// bits) do not stop root or app from resolving. They only matter when the requested user is the
// one on them.
constexpr const char* kPasswd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "# a comment\n"
    "app:x:1000:1000:App:/home/app:/bin/sh\n"
    "broken:x:notanumber:1:::\n"
    "evil:x:4294967295:0::/:/bin/sh\n"
    "half:x:1002:4294967295::/:/bin/sh\n"
    "huge:x:99999999999:0::/:/bin/sh\n";
// The "extra" line lists app as a member, which is what gives app the supplementary group 2000.
// The odd and bad lines carry ids that cannot be used.
constexpr const char* kGroup =
    "root:x:0:\napp:x:1000:\nextra:x:2000:www,app\nwheel:x:10:\n"
    "odd:x:notanumber:app\nbad:x:4294967295:www\n";

TEST(ContainerConfig, ExecUsers) {
  struct Case {
    const char* spec;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    const char* home;
  };
  // An empty spec means root. A name or its numeric uid is looked up in passwd for its gid and
  // home. Naming a group replaces the supplementary groups, as app:wheel and app:5 give {}. A uid
  // with no passwd line gets gid 0 and home "/". 4294967294 is the largest id that is taken as
  // given.
  const Case cases[] = {
      {"", 0, 0, {}, "/root"},
      {"root", 0, 0, {}, "/root"},
      {"app", 1000, 1000, {2000}, "/home/app"},
      {"1000", 1000, 1000, {2000}, "/home/app"},
      {"app:wheel", 1000, 10, {}, "/home/app"},
      {"app:5", 1000, 5, {}, "/home/app"},
      {"4242", 4242, 0, {}, "/"},
      {"4242:4243", 4242, 4243, {}, "/"},
      {"4294967294:4294967294", 4294967294, 4294967294, {}, "/"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_exec_user(c.spec, kPasswd, kGroup);
    ASSERT_TRUE(std::holds_alternative<ExecUser>(resolved)) << c.spec;
    const auto& user = std::get<ExecUser>(resolved);
    EXPECT_EQ(user.uid, c.uid) << c.spec;
    EXPECT_EQ(user.gid, c.gid) << c.spec;
    EXPECT_EQ(user.groups, c.groups) << c.spec;
    EXPECT_EQ(user.home, c.home) << c.spec;
  }
}

// An unknown name fails; so does an id that is no id (setres[ug]id would
// read 4294967295 as "unchanged"), given or found on a line the user needs.
TEST(ContainerConfig, ExecUsersRefused) {
  // "broken", whose uid does not parse, is reported as an unknown user rather than an out-of-range
  // one. "1002", found by its uid, reports the user by name. "www", which appears only as a group
  // member, is no user. "1001:bad" shows that a uid with no passwd line still fails on the bad
  // group.
  const std::pair<const char*, const char*> cases[] = {
      {"nobody", "no user nobody in the container"},
      {"broken", "no user broken in the container"},
      {"nobody:0", "no user nobody in the container"},
      {"app:nogroup", "no group nogroup in the container"},
      {"app:odd", "no group odd in the container"},
      {"4294967295", "user id out of range: 4294967295"},
      {"99999999999", "user id out of range: 99999999999"},
      {"0:4294967295", "group id out of range: 4294967295"},
      {"evil", "user evil has an id out of range in the container's /etc/passwd"},
      {"half", "user half has an id out of range in the container's /etc/passwd"},
      {"1002", "user half has an id out of range in the container's /etc/passwd"},
      {"huge", "user huge has an id out of range in the container's /etc/passwd"},
      {"app:bad", "group bad has an id out of range in the container's /etc/group"},
      {"www", "no user www in the container"},
      {"1001:bad", "group bad has an id out of range in the container's /etc/group"},
  };
  for (const auto& [spec, reason] : cases) {
    auto resolved = resolve_exec_user(spec, kPasswd, kGroup);
    ASSERT_TRUE(std::holds_alternative<std::string>(resolved)) << spec;
    EXPECT_EQ(std::get<std::string>(resolved), reason) << spec;
  }
  // A group that lists the user with a bad id spoils the user's groups.
  auto listed = resolve_exec_user("app", kPasswd, "bad:x:4294967295:app\n");
  ASSERT_TRUE(std::holds_alternative<std::string>(listed));
  EXPECT_EQ(std::get<std::string>(listed),
            "group bad has an id out of range in the container's /etc/group");
}

// This is a 64-character id, the only length is_container_id accepts.
constexpr const char* kId = "faf51b1b75b3578e91680e95c92e9e04089b8954cb441d7f3e98d0a7e03ef6ed";

TEST(ContainerConfig, CgroupOfTheContainer) {
  const std::string id = kId;
  // Each text names the container through a path component that is the id itself, "libpod-" plus
  // the id, or either engine's prefix plus the id with ".scope". Further components may follow.
  // The path is everything after the second colon, so later colons stay part of it.
  const std::string named[] = {
      // podman, cgroupfs, on a hybrid layout as here
      "9:name=systemd:/libpod_parent/libpod-" + id + "\n8:pids:/libpod_parent/libpod-" + id +
          "\n0::/libpod_parent/libpod-" + id + "\n",
      "0::/machine.slice/libpod-" + id + ".scope/container\n",  // podman, systemd
      "12:pids:/docker/" + id + "\n",                           // docker, cgroupfs
      "0::/system.slice/docker-" + id + ".scope\n",             // docker, systemd
      "0::/libpod_parent/libpod-" + id + "/a:b\n",              // a colon in a path below
  };
  for (const auto& text : named) EXPECT_TRUE(cgroup_names_container(text, id)) << text;
  // Neither conmon's scope (even though it carries the id), a 63-character prefix, the id plus one
  // more character, an unrecognised "x-" prefix, nor empty text counts as naming the container.
  const std::string not_named[] = {
      "0::/\n",
      "8:pids:/libpod_parent/conmon\n0::/\n",                 // podman's monitor
      "0::/machine.slice/libpod-conmon-" + id + ".scope\n",   // the same, systemd
      "0::/libpod_parent/libpod-" + id.substr(0, 63) + "\n",  // another container
      "0::/libpod_parent/libpod-" + id + "0\n",
      "0::/user.slice/x-" + id + "\n",
      "",
  };
  for (const auto& text : not_named) EXPECT_FALSE(cgroup_names_container(text, id)) << text;
  // Only a full id names a container.
  EXPECT_FALSE(cgroup_names_container("0::/docker/abc\n", "abc"));
  // An empty id names nothing, not even the root cgroup.
  EXPECT_FALSE(cgroup_names_container("0::/\n", ""));
  EXPECT_TRUE(is_container_id(id));
  EXPECT_FALSE(is_container_id(id.substr(1)));
  // The 'G' case shows that characters outside hexadecimal are refused even at full length.
  EXPECT_FALSE(is_container_id(std::string(64, 'G')));
}

TEST(ContainerConfig, ExecEnvironment) {
  // HOSTNAME is dropped and HOME is replaced in place by the user's home, with the rest kept in
  // order. When no HOME is present, one is appended at the end.
  EXPECT_EQ(exec_environment({"PATH=/bin", "HOSTNAME=x", "HOME=/root", "A=1"}, "/home/app"),
            (std::vector<std::string>{"PATH=/bin", "HOME=/home/app", "A=1"}));
  EXPECT_EQ(exec_environment({"PATH=/bin"}, "/"),
            (std::vector<std::string>{"PATH=/bin", "HOME=/"}));
}

}  // namespace
}  // namespace quorvane
