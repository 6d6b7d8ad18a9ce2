// Finding a package's store path and reading its version. The first byte
// picks the check, then the package name on the first line:
//   '0' find_store_path on the output that follows
//   '1' parse_version_from_store_path on the path on the next line
//   '2' a store path made of a hash (from the rest), the name and the version
//       on the next line: both functions must find it and read the version.
#include <string>

#include "fuzz_support.h"
#include "modules/nix_package_parse.h"
#include "parse.h"

namespace {

constexpr std::string_view kStore = "/nix/store/";
constexpr size_t kHash = 32;

// Lines at least as long as "/nix/store/<hash>-"; the name is looked for
// only past that.
std::optional<std::string> reference_find(std::string_view text, std::string_view name) {
  for (std::string_view line : fuzz::lines(text)) {
    if (line.size() >= kStore.size() + kHash + 1 &&
        line.substr(kStore.size() + kHash + 1).find(name) != std::string_view::npos) {
      return std::string(line);
    }
  }
  return std::nullopt;
}

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Past the hash and its dash in the last component, the name's first
// occurrence must be followed by "-"; the version is all after it. A name
// part starting inside a character is no name part.
std::optional<std::string> reference_version(std::string_view path, std::string_view name) {
  const size_t slash = path.rfind('/');
  const std::string_view component =
      slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (component.size() < kHash + 1) return std::nullopt;
  const std::string_view rest = component.substr(kHash + 1);
  if (!rest.empty() && continuation(rest.front())) return std::nullopt;
  const size_t at = rest.find(name);
  if (at == std::string_view::npos || !rest.substr(at + name.size()).starts_with('-')) {
    return std::nullopt;
  }
  return std::string(rest.substr(at + name.size() + 1));
}

void check_made_path(std::string_view input, std::string_view name) {
  const std::string_view version = fuzz::take_line(input);
  if (name.find('/') != std::string_view::npos || version.find('/') != std::string_view::npos ||
      version.ends_with('\r') || (!name.empty() && continuation(name.front()))) {
    return;
  }
  std::string hash;
  for (size_t k = 0; k < kHash; ++k) {
    hash += "0123456789abcdfghijklmnpqrsvwxyz"[k < input.size() ? input[k] & 31 : 0];
  }
  const std::string path =
      std::string(kStore) + hash + "-" + std::string(name) + "-" + std::string(version);
  FUZZ_CHECK(quorvane::parse_version_from_store_path(path, name) == version);
  FUZZ_CHECK(quorvane::find_store_path(path, name) == path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  const unsigned operation = fuzz::take_choice(input, 3);
  const std::string_view name = fuzz::take_line(input);
  if (operation == 0) {
    const std::string decoded = quorvane::decode_utf8_lossy(input);
    const std::string_view text = fuzz::trim(decoded);
    FUZZ_CHECK(quorvane::find_store_path(text, name) == reference_find(text, name));
  } else if (operation == 1) {
    const std::string_view path = fuzz::take_line(input);
    FUZZ_CHECK(quorvane::parse_version_from_store_path(path, name) ==
               reference_version(path, name));
  } else {
    check_made_path(input, name);
  }
  return 0;
}
