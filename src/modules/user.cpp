// User and AsyncUser: one account, named or the one commands run as, asked
// about through `id`, `getent passwd` and the NixOS declared-users file.
#include "modules/common.h"
#include "probe.h"

namespace quorvane {

ClassPair g_user_classes;

namespace {

struct UserProbe {
  HostPtr host;
  std::optional<std::string> name;  // absent: whoever commands run as
};

// Asked afresh on every call: nothing learnt about the host is kept.
Op<std::string> resolve_name(UserProbe u) {
  if (u.name) co_return *u.name;
  QV_TRY(output, co_await run_tool(u.host, "id", "-nu"));
  co_return std::string(output->stdout());
}

Op<std::string> name_impl(UserProbe u) { return resolve_name(std::move(u)); }

// `program words... <account>`, the account resolved first.
template <class... Words>
Op<CommandOutput> run_for_user(UserProbe u, std::string program, Words... words) {
  QV_TRY(user, co_await resolve_name(u));
  co_return co_await run_words(u.host, std::move(program),
                               with_operand(std::move(*user), std::move(words)...));
}

Op<bool> exists_impl(UserProbe u) {
  QV_TRY(output, co_await run_for_user(std::move(u), "id"));
  co_return output->exit_code() == 0;
}

Op<int32_t> uid_impl(UserProbe u) {
  QV_TRY(output, co_await run_for_user(std::move(u), "id", "-u"));
  co_return output->parse_int<int32_t>("uid");
}

Op<int32_t> gid_impl(UserProbe u) {
  QV_TRY(output, co_await run_for_user(std::move(u), "id", "-g"));
  co_return output->parse_int<int32_t>("gid");
}

// `id` fails for an unknown account: an error, never an empty answer.
Op<CommandOutput> id_of_user(UserProbe u, const char* option) {
  QV_TRY(user, co_await resolve_name(u));
  co_return co_await succeeded(u.host, "id", with_operand(*user, option), *user);
}

Op<std::string> group_impl(UserProbe u) {
  QV_TRY(output, co_await id_of_user(std::move(u), "-ng"));
  co_return std::string(output->stdout());
}

// `id -nG` prints the primary group first: "alice wheel audio".
Op<std::vector<std::string>> groups_impl(UserProbe u) {
  QV_TRY(output, co_await id_of_user(std::move(u), "-nG"));
  std::vector<std::string> groups;
  for (std::string_view group : split_unicode_whitespace(output->stdout())) {
    groups.emplace_back(group);
  }
  co_return groups;
}

// A passwd entry: "alice:x:1000:100::/home/alice:/run/current-system/sw/bin/bash".
// An unknown account prints nothing, so every field but the first is missing.
Op<std::string> getent_field(UserProbe u, size_t index) {
  QV_TRY(user, co_await resolve_name(u));
  QV_TRY(output, co_await run_words(u.host, "getent", with_operand(*user, "passwd")));
  std::string what = "getent field " + std::to_string(index) + " for user: " + *user;
  QV_TRY(field, output->delimited_field(':', index, what));
  co_return std::string(*field);
}

Op<std::string> home_impl(UserProbe u) { return getent_field(std::move(u), 5); }
Op<std::string> shell_impl(UserProbe u) { return getent_field(std::move(u), 6); }

// The activation script names the declared-users file by its store path; NixOS
// writes that file as compact JSON, so a declared account shows up as
// "name":"alice" with no blanks. A plain substring test: a group of the same
// name counts too. Without the script or the file the answer is no.
Op<bool> is_declared_impl(UserProbe u) {
  QV_TRY(user, co_await resolve_name(u));
  QV_TRY(found, co_await run_tool(u.host, "grep", "-oP", "/nix/store/[a-z0-9]+-users-groups\\.json",
                                  "/run/current-system/activate"));
  if (found->exit_code() != 0 || found->stdout().empty()) co_return false;
  QV_TRY(declared, co_await run_tool(u.host, "cat", found->stdout()));
  if (declared->exit_code() != 0) co_return false;
  co_return declared->stdout().find("\"name\":\"" + *user + "\"") != std::string_view::npos;
}

using UserMethods = MethodTable<
    Method<exists_impl, "exists", "Whether the account exists: `id NAME`.">,
    Method<name_impl, "name", "The account name (str): as given, else `id -nu`.">,
    Method<uid_impl, "uid", "The user id (int): `id -u NAME`.">,
    Method<gid_impl, "gid", "The primary group's id (int): `id -g NAME`.">,
    Method<group_impl, "group", "The primary group's name (str): `id -ng NAME`.">,
    Method<groups_impl, "groups",
           "The names of all its groups, the primary one first (list of str):\n"
           "`id -nG NAME`.">,
    Method<home_impl, "home", "The home directory (str), from `getent passwd NAME`.">,
    Method<shell_impl, "shell", "The login shell (str), from `getent passwd NAME`.">,
    Method<is_declared_impl, "is_declared",
           "Whether the NixOS configuration declares the account: its name in the\n"
           "users-groups JSON that `grep -oP ... /run/current-system/activate` finds, read\n"
           "with `cat`; False without either file.">>;

using UserFactory =
    Factory<g_user_classes, probe_state<UserProbe, std::optional<std::string>>, "user",
            "A probe of the account `name`, or of the one commands run as when None; making\n"
            "it runs nothing.",
            "name">;

// "<User alice>", or "<User (current)>" without a name; runs nothing.
PyObject* user_repr(PyObject* self) {
  const std::optional<std::string>& name = state_of<UserProbe>(self).name;
  return to_py("<" + std::string(class_name(self)) + " " + (name ? *name : "(current)") + ">");
}

}  // namespace

bool create_user_classes() {
  return make_class_pair<UserProbe, UserMethods>(
      g_user_classes, "_quorvane.User", "_quorvane.AsyncUser", user_repr,
      "One account: its ids, groups, home and shell, asked through `id` and\n"
      "`getent passwd`, and whether NixOS declares it. Made by `host.user(name)`; with\n"
      "no name, every call first asks `id -nu` who commands run as.");
}

PyMethodDef user_factory(Face face) { return UserFactory::def(face); }

}  // namespace quorvane
