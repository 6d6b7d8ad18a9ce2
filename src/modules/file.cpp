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

Op<std::string> linked_to_impl(FileProbe f) { return trimmed_stdout(f.host, "realpath", {f.path}); }

// `stat -L` so that a link reports its target's owner, mode and size.
Op<CommandOutput> stat_field(const FileProbe& f, const char* format) {
  return run_tool(f.host, "stat", "-Lc", format, f.path);
}

Op<std::string> user_impl(FileProbe f) {
  return trimmed_stdout(f.host, "stat", {"-Lc", "%U", f.path});
}
Op<std::string> group_impl(FileProbe f) {
  return trimmed_stdout(f.host, "stat", {"-Lc", "%G", f.path});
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
  QV_TRY(output, co_await run_tool(f.host, "cat", "--", f.path));
  co_return decode_utf8_lossy(output->stdout_bytes());
}

// "--" keeps a pattern that starts with a dash from reading as an option.
Op<bool> contains_impl(FileProbe f, std::string pattern) {
  return exit_ok(f.host, "grep", {"-qs", "--", std::move(pattern), f.path});
}

// The tools print "<digest>  <path>".
Op<std::string> checksum(FileProbe f, const char* tool) {
  QV_TRY(output, co_await run_tool(f.host, tool, f.path));
  co_return output->first_token(tool);
}

Op<std::string> md5sum_impl(FileProbe f) { return checksum(f, "md5sum"); }
Op<std::string> sha256sum_impl(FileProbe f) { return checksum(f, "sha256sum"); }

// One entry per line; "-q" shows unprintable characters of a name as "?",
// so a name never spans lines.
Op<std::vector<std::string>> listdir_impl(FileProbe f) {
  QV_TRY(output, co_await run_tool(f.host, "ls", "-1", "-q", "--", f.path));
  std::vector<std::string> entries;
  if (!output->stdout().empty()) {
    for (std::string_view line : split_lines(output->stdout())) entries.emplace_back(line);
  }
  co_return entries;
}

// The fully resolved path, when `readlink -f` succeeds and lands in the store.
Op<std::optional<std::string>> file_store_path_impl(FileProbe f) {
  QV_TRY(output, co_await run_tool(f.host, "readlink", "-f", f.path));
  if (output->exit_code() != 0 || !in_nix_store(output->stdout())) co_return std::nullopt;
  co_return std::string(output->stdout());
}

Op<bool> is_nix_managed_impl(FileProbe f) {
  QV_TRY(resolved, co_await file_store_path_impl(std::move(f)));
  co_return resolved->has_value();
}

using FileMethods =
    MethodTable<Method<exists_impl, "exists">, Method<is_file_impl, "is_file">,
                Method<is_directory_impl, "is_directory">, Method<is_symlink_impl, "is_symlink">,
                Method<is_executable_impl, "is_executable">, Method<is_pipe_impl, "is_pipe">,
                Method<is_socket_impl, "is_socket">, Method<linked_to_impl, "linked_to">,
                Method<user_impl, "user">, Method<uid_impl, "uid">, Method<group_impl, "group">,
                Method<gid_impl, "gid">, Method<mode_impl, "mode">, Method<size_impl, "size">,
                Method<content_impl, "content">, Method<contains_impl, "contains", "pattern">,
                Method<md5sum_impl, "md5sum">, Method<sha256sum_impl, "sha256sum">,
                Method<listdir_impl, "listdir">, Method<is_nix_managed_impl, "is_nix_managed">,
                Method<file_store_path_impl, "store_path">>;

using FileFactory = Factory<g_file_classes, probe_state<FileProbe, std::string>, "file", "path">;

}  // namespace

bool create_file_classes() {
  return make_class_pair<FileProbe, FileMethods>(g_file_classes, "builtins.File",
                                                 "builtins.AsyncFile",
                                                 field_repr<FileProbe, &FileProbe::path>);
}

PyMethodDef file_factory(Face face) { return FileFactory::def(face); }

}  // namespace quorvane
