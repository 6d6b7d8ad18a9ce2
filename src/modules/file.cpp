// File and AsyncFile: questions about one path, each answered by one tool
// (`test`, `stat -L`, `cat`, `grep`, the checksum tools, `ls`, `readlink`).
#include "modules/common.h"
#include "probe.h"

namespace quorvane {

ClassPair g_file_classes;

namespace {

struct FileProbe {
  HostPtr host;
  std::string path;
};

Op<bool> test_path(const FileProbe& f, const char* flag) {
  return exit_ok(f.host, "test", {flag, f.path});
}

Op<bool> exists_impl(FileProbe f) { return test_path(f, "-e"); }
Op<bool> is_file_impl(FileProbe f) { return test_path(f, "-f"); }
Op<bool> is_directory_impl(FileProbe f) { return test_path(f, "-d"); }
Op<bool> is_symlink_impl(FileProbe f) { return test_path(f, "-L"); }
Op<bool> is_executable_impl(FileProbe f) { return test_path(f, "-x"); }
Op<bool> is_pipe_impl(FileProbe f) { return test_path(f, "-p"); }
Op<bool> is_socket_impl(FileProbe f) { return test_path(f, "-S"); }

// The tools below that print an answer fail on a missing or unreadable
// path; that failure is an error, never an empty answer.
Op<std::string> linked_to_impl(FileProbe f) {
  return succeeded_stdout(f.host, "realpath", {path_operand(f.path)}, f.path);
}

// `stat -L` so that a link reports its target's owner, mode and size.
Op<CommandOutput> stat_field(const FileProbe& f, const char* format) {
  return run_tool(f.host, "stat", "-Lc", format, path_operand(f.path));
}

Op<std::string> user_impl(FileProbe f) {
  return succeeded_stdout(f.host, "stat", {"-Lc", "%U", path_operand(f.path)}, f.path);
}
Op<std::string> group_impl(FileProbe f) {
  return succeeded_stdout(f.host, "stat", {"-Lc", "%G", path_operand(f.path)}, f.path);
}

Op<int32_t> uid_impl(FileProbe f) {
  QV_TRY(output, co_await stat_field(f, "%u"));
  co_return output->parse_int<int32_t>("uid");
}

Op<int32_t> gid_impl(FileProbe f) {
  QV_TRY(output, co_await stat_field(f, "%g"));
  co_return output->parse_int<int32_t>("gid");
}

// `stat` prints the permission bits in octal: 644, 4755.
Op<int32_t> mode_impl(FileProbe f) {
  QV_TRY(output, co_await stat_field(f, "%a"));
  co_return output->parse_int<int32_t>("mode", 8);
}

Op<uint64_t> size_impl(FileProbe f) {
  QV_TRY(output, co_await stat_field(f, "%s"));
  co_return output->parse_int<uint64_t>("size");
}

// The whole content, untrimmed: a final newline is part of the answer.
Op<std::string> content_impl(FileProbe f) {
  QV_TRY(output, co_await succeeded_tool(f.host, f.path, "cat", "--", f.path));
  co_return decode_utf8_lossy(output->stdout_bytes());
}

// "--" keeps a pattern that starts with a dash from reading as an option.
// grep exits 0 on a match, 1 on none, 2 when it could not read the file (a
// file that could not be read has shown nothing, so that is an error).
Op<bool> contains_impl(FileProbe f, std::string pattern) {
  QV_TRY(output, co_await run_tool(f.host, "grep", "-q", "--", std::move(pattern), f.path));
  if (output->exit_code() == 0 || output->exit_code() == 1) co_return output->exit_code() == 0;
  co_return output->explain(BackendError::command(
      "grep failed for '" + f.path + "': " + decode_utf8_lossy(output->stderr_bytes())));
}

// The tools print "<digest>  <path>".
Op<std::string> checksum(FileProbe f, const char* tool) {
  QV_TRY(output, co_await run_tool(f.host, tool, path_operand(f.path)));
  co_return output->first_token(tool);
}

Op<std::string> md5sum_impl(FileProbe f) { return checksum(f, "md5sum"); }
Op<std::string> sha256sum_impl(FileProbe f) { return checksum(f, "sha256sum"); }

// One entry per line; "-q" shows unprintable characters of a name as "?",
// so a name never spans lines. The "/" makes ls fail on anything but a
// directory (given a file, it would print the file's own name).
Op<std::vector<std::string>> listdir_impl(FileProbe f) {
  QV_TRY(output, co_await succeeded_tool(f.host, f.path, "ls", "-1", "-q", "--", f.path + "/"));
  std::vector<std::string> entries;
  if (!output->stdout().empty()) {
    for (std::string_view line : split_lines(output->stdout())) entries.emplace_back(line);
  }
  co_return entries;
}

// The fully resolved path, when `readlink -f` succeeds and lands in the store.
Op<std::optional<std::string>> file_store_path_impl(FileProbe f) {
  QV_TRY(output, co_await run_tool(f.host, "readlink", "-f", path_operand(f.path)));
  if (output->exit_code() != 0 || !in_nix_store(output->stdout())) co_return std::nullopt;
  co_return std::string(output->stdout());
}

Op<bool> is_nix_managed_impl(FileProbe f) {
  QV_TRY(resolved, co_await file_store_path_impl(std::move(f)));
  co_return resolved->has_value();
}

using FileMethods = MethodTable<
    Method<exists_impl, "exists",
           "Whether something exists at the path, a symbolic link followed: `test -e PATH`.">,
    Method<is_file_impl, "is_file",
           "Whether the path is a regular file, a symbolic link followed: `test -f PATH`.">,
    Method<is_directory_impl, "is_directory",
           "Whether the path is a directory, a symbolic link followed: `test -d PATH`.">,
    Method<is_symlink_impl, "is_symlink",
           "Whether the path itself is a symbolic link: `test -L PATH`.">,
    Method<is_executable_impl, "is_executable",
           "Whether the user commands run as may execute the path: `test -x PATH`.">,
    Method<is_pipe_impl, "is_pipe", "Whether the path is a named pipe (FIFO): `test -p PATH`.">,
    Method<is_socket_impl, "is_socket", "Whether the path is a Unix socket: `test -S PATH`.">,
    Method<linked_to_impl, "linked_to",
           "The path with every symbolic link resolved (str): `realpath PATH`.">,
    Method<user_impl, "user", "The name of the owner (str): `stat -Lc %U PATH`.">,
    Method<uid_impl, "uid", "The owner's user id (int): `stat -Lc %u PATH`.">,
    Method<group_impl, "group", "The name of the owning group (str): `stat -Lc %G PATH`.">,
    Method<gid_impl, "gid", "The owning group's id (int): `stat -Lc %g PATH`.">,
    Method<mode_impl, "mode",
           "The permission bits as an int, to compare with an octal literal such as 0o644:\n"
           "`stat -Lc %a PATH`.">,
    Method<size_impl, "size", "The size in bytes (int): `stat -Lc %s PATH`.">,
    Method<content_impl, "content",
           "The whole content as text, a final newline kept and invalid UTF-8 replaced:\n"
           "`cat -- PATH`.">,
    Method<contains_impl, "contains",
           "Whether some line matches the basic regular expression `pattern`; OSError\n"
           "when the file cannot be read: `grep -q -- PATTERN PATH`.",
           "pattern">,
    Method<md5sum_impl, "md5sum", "The MD5 digest in hex (str): `md5sum PATH`.">,
    Method<sha256sum_impl, "sha256sum", "The SHA-256 digest in hex (str): `sha256sum PATH`.">,
    Method<listdir_impl, "listdir",
           "The names in a directory (list of str, hidden ones left out, unprintable\n"
           "characters shown as '?'); OSError for anything but a directory: `ls -1 -q -- PATH/`.">,
    Method<is_nix_managed_impl, "is_nix_managed",
           "Whether the fully resolved path lies in the Nix store: `readlink -f PATH`.">,
    Method<file_store_path_impl, "store_path",
           "The fully resolved path when it lies in the Nix store, else None:\n"
           "`readlink -f PATH`.">>;

using FileFactory =
    Factory<g_file_classes, probe_state<FileProbe, std::string>, "file",
            "A probe of the file at `path`, each of its methods running one tool there;\n"
            "making it runs nothing.",
            "path">;

}  // namespace

bool create_file_classes() {
  return make_class_pair<FileProbe, FileMethods>(
      g_file_classes, "_quorvane.File", "_quorvane.AsyncFile",
      field_repr<FileProbe, &FileProbe::path>,
      "One path on the host: whether it exists and what it is, its owner, mode and size,\n"
      "its content and checksums, each answered by one tool (`test`, `stat -L`, `cat`,\n"
      "`grep`, `md5sum`, `sha256sum`, `ls`, `realpath`, `readlink -f`). Made by\n"
      "`host.file(path)`; a symbolic link answers for its target except in is_symlink().\n"
      "A question whose tool fails to answer (mode() of a missing path) raises OSError.");
}

PyMethodDef file_factory(Face face) { return FileFactory::def(face); }

}  // namespace quorvane
