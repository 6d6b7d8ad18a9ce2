// MountPoint and AsyncMountPoint: whether a path is a mount point, and the file
// system at or containing it, as `findmnt --json --target` describes it.
#include "modules/common.h"
#include "probe.h"

namespace quorvane {

ClassPair g_mountpoint_classes;

namespace {

struct MountPointProbe {
  HostPtr host;
  std::string path;
};

Op<CommandOutput> findmnt(const MountPointProbe& m) {
  return run_tool(m.host, "findmnt", "--json", "--target", m.path);
}

// {"filesystems": [{"target": "/", "source": "/dev/vda", "fstype": "ext4",
//   "options": "rw,relatime"}]}; "source" may be null.
Op<std::string> findmnt_field(MountPointProbe m, const char* key) {
  QV_TRY(output, co_await findmnt(m));
  if (output->exit_code() != 0) {
    co_return output->explain(BackendError::command(
        "findmnt failed for '" + m.path + "': " + decode_utf8_lossy(output->stderr_bytes())));
  }
  auto value = output->json_array_field("filesystems", key);
  if (!value.ok()) {
    co_return output->explain(
        BackendError::command(std::string("could not parse ") + key + " for mount: " + m.path));
  }
  co_return std::move(value.value());
}

// Only a mount point itself: `--target` would answer for any path, naming the
// file system that holds it.
Op<bool> exists_impl(MountPointProbe m) {
  return exit_ok(m.host, "findmnt", {"--mountpoint", m.path});
}

Op<std::string> filesystem_impl(MountPointProbe m) { return findmnt_field(std::move(m), "fstype"); }
Op<std::string> device_impl(MountPointProbe m) { return findmnt_field(std::move(m), "source"); }

// Split at every comma, with no quoting: "rw,context="a,b"" gives three.
Op<std::vector<std::string>> options_impl(MountPointProbe m) {
  QV_TRY(options, co_await findmnt_field(std::move(m), "options"));
  std::vector<std::string> pieces;
  std::string_view rest = options.value();
  for (size_t comma; (comma = rest.find(',')) != std::string_view::npos;) {
    pieces.emplace_back(rest.substr(0, comma));
    rest.remove_prefix(comma + 1);
  }
  pieces.emplace_back(rest);
  co_return pieces;
}

using MountPointMethods = MethodTable<
    Method<exists_impl, "exists",
           "Whether the path itself is a mount point: `findmnt --mountpoint PATH`.">,
    Method<filesystem_impl, "filesystem",
           "The file system type, such as 'ext4' (str): `findmnt --json --target PATH`.">,
    Method<device_impl, "device",
           "The mounted source, such as '/dev/vda1' (str): `findmnt --json --target PATH`.">,
    Method<options_impl, "options",
           "The mount options split at every comma (list of str):\n"
           "`findmnt --json --target PATH`.">>;

using MountPointFactory =
    Factory<g_mountpoint_classes, probe_state<MountPointProbe, std::string>, "mountpoint",
            "A probe of the file system at or containing `path`; making it runs nothing.", "path">;

}  // namespace

bool create_mountpoint_classes() {
  return make_class_pair<MountPointProbe, MountPointMethods>(
      g_mountpoint_classes, "_quorvane.MountPoint", "_quorvane.AsyncMountPoint",
      field_repr<MountPointProbe, &MountPointProbe::path>,
      "Whether a path is a mount point (`findmnt --mountpoint PATH`), and the file system\n"
      "at or containing it, as `findmnt --json --target PATH` describes it; a field of a\n"
      "path findmnt does not answer for raises OSError. Made by `host.mountpoint(path)`.");
}

PyMethodDef mountpoint_factory(Face face) { return MountPointFactory::def(face); }

}  // namespace quorvane
