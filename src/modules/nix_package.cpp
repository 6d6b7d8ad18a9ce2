// NixPackage and AsyncNixPackage: a package among the references of the
// system profile (`nix-store -q --references /run/current-system/sw`).
#include "modules/common.h"
#include "modules/nix_package_parse.h"
#include "probe.h"

namespace quorvane {

ClassPair g_nix_package_classes;

namespace {

struct NixPackageProbe {
  HostPtr host;
  std::string name;
};

Op<std::optional<std::string>> store_path_impl(NixPackageProbe p) {
  QV_TRY(output,
         co_await run_tool(p.host, "nix-store", "-q", "--references", "/run/current-system/sw"));
  co_return find_store_path(output->stdout(), p.name);
}

Op<bool> is_installed_impl(NixPackageProbe p) {
  QV_TRY(path, co_await store_path_impl(std::move(p)));
  co_return path->has_value();
}

Op<std::optional<std::string>> version_impl(NixPackageProbe p) {
  std::string name = p.name;
  QV_TRY(path, co_await store_path_impl(std::move(p)));
  if (!path->has_value()) co_return std::nullopt;
  co_return parse_version_from_store_path(**path, name);
}

using NixPackageMethods =
    MethodTable<Method<is_installed_impl, "is_installed",
                       "Whether a store path named after the package is a reference of the system\n"
                       "profile: `nix-store -q --references /run/current-system/sw`.">,
                Method<version_impl, "version",
                       "The version in that store path's name ('2.44.0' for git-2.44.0), or None:\n"
                       "`nix-store -q --references /run/current-system/sw`.">,
                Method<store_path_impl, "store_path",
                       "The first such store path, or None:\n"
                       "`nix-store -q --references /run/current-system/sw`.">>;

using NixPackageFactory =
    Factory<g_nix_package_classes, probe_state<NixPackageProbe, std::string>, "nix_package",
            "A probe of the Nix package `name` in the system profile; making it runs nothing.",
            "name">;

}  // namespace

bool create_nix_package_classes() {
  return make_class_pair<NixPackageProbe, NixPackageMethods>(
      g_nix_package_classes, "_quorvane.NixPackage", "_quorvane.AsyncNixPackage",
      field_repr<NixPackageProbe, &NixPackageProbe::name>,
      "A package among the references of the system profile, looked up by name in\n"
      "`nix-store -q --references /run/current-system/sw`. Made by\n"
      "`host.nix_package(name)`.");
}

PyMethodDef nix_package_factory(Face face) { return NixPackageFactory::def(face); }

}  // namespace quorvane
