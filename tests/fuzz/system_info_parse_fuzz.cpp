// The system information probe's pure half. The first byte picks the check:
//   '0' parse_kernel_version on the rest
//   '1' read_boot_info on the rest as boot.json output
//   '2' read_boot_info on a boot.json written from the kernel path, system
//       and label on the next three lines
//   '3' count_generation_links and is_generation_link on the rest as `ls -1`
#include <string>

#include "fuzz_support.h"
#include "modules/system_info_parse.h"
#include "parse.h"

namespace {

using nlohmann::json;

// The directory holding the image is "<32-character hash>-linux-<version>".
std::string reference_kernel_version(std::string_view path) {
  const size_t last = path.rfind('/');
  if (last == std::string_view::npos) return "unknown";
  std::string_view directory = path.substr(0, last);
  if (const size_t slash = directory.rfind('/'); slash != std::string_view::npos) {
    directory.remove_prefix(slash + 1);
  }
  // The hash and the dash after it are not looked at.
  if (directory.size() < 39 || directory.substr(33, 6) != "linux-") return "unknown";
  return std::string(directory.substr(39));
}

std::string bootspec_string(const json& doc, const char* key) {
  if (!doc.is_object() || !doc.contains("org.nixos.bootspec.v1")) return {};
  const json& spec = doc.at("org.nixos.bootspec.v1");
  if (!spec.is_object() || !spec.contains(key) || !spec.at(key).is_string()) return {};
  return spec.at(key).get<std::string>();
}

void check_boot_info(std::string_view bytes) {
  const quorvane::BootInfo info = quorvane::read_boot_info(
      quorvane::CommandOutput(quorvane::RawOutput{std::string(bytes), "", 0}));
  const std::string decoded = quorvane::decode_utf8_lossy(bytes);
  const std::string_view text = fuzz::trim(decoded);
  const json doc = json::parse(text.begin(), text.end(), nullptr, false);
  FUZZ_CHECK(info.kernel_version == reference_kernel_version(bootspec_string(doc, "kernel")));
  FUZZ_CHECK(info.system == bootspec_string(doc, "system"));
  FUZZ_CHECK(info.label == bootspec_string(doc, "label"));
}

void check_written_boot_info(std::string_view input) {
  const std::string kernel = quorvane::decode_utf8_lossy(fuzz::take_line(input));
  const std::string system = quorvane::decode_utf8_lossy(fuzz::take_line(input));
  const std::string label = quorvane::decode_utf8_lossy(fuzz::take_line(input));
  const json doc = {{"org.nixos.bootspec.v1",
                     {{"kernel", kernel},
                      {"system", system},
                      {"label", label},
                      {"init", "/nix/store/x-nixos-system/init"}}},
                    {"org.nixos.specialisation.v1", json::object()}};
  const quorvane::BootInfo info = quorvane::read_boot_info(
      quorvane::CommandOutput(quorvane::RawOutput{doc.dump(2) + "\n", "", 0}));
  FUZZ_CHECK(info.kernel_version == reference_kernel_version(kernel));
  FUZZ_CHECK(info.system == system);
  FUZZ_CHECK(info.label == label);
}

void check_generations(std::string_view bytes) {
  const std::string decoded = quorvane::decode_utf8_lossy(bytes);
  const std::string_view listing = fuzz::trim(decoded);
  int32_t count = 0;
  for (std::string_view entry : fuzz::lines(listing)) {
    // "system-<n>-link", where the two dashes may be one.
    const bool generation = entry.starts_with("system-") && entry.ends_with("-link");
    FUZZ_CHECK(quorvane::is_generation_link(entry) == generation);
    count += generation;
  }
  FUZZ_CHECK(quorvane::count_generation_links(listing) == count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  switch (fuzz::take_choice(input, 4)) {
    case 0:
      FUZZ_CHECK(quorvane::parse_kernel_version(input) == reference_kernel_version(input));
      break;
    case 1:
      check_boot_info(input);
      break;
    case 2:
      check_written_boot_info(input);
      break;
    default:
      check_generations(input);
      break;
  }
  return 0;
}
