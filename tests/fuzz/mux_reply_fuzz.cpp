// The master's replies: any byte stream, in any chunking, must be cut into
// the same bodies as a reference reading of the length prefixes, each body
// decoded without reading past its end, and a malformed length must stop the
// stream for good. The first byte picks the chunk size.
#include <string>
#include <vector>

#include "backend/ssh/mux_protocol.h"
#include "fuzz_support.h"

namespace {

using quorvane::mux::Framer;

uint32_t be32(std::string_view s) {
  return static_cast<uint32_t>(uint8_t(s[0])) << 24 | static_cast<uint32_t>(uint8_t(s[1])) << 16 |
         static_cast<uint32_t>(uint8_t(s[2])) << 8 | static_cast<uint32_t>(uint8_t(s[3]));
}

// Bodies as a plain reading of the stream gives them, and whether it ended
// with a length no message may have.
std::vector<std::string> reference(std::string_view stream, bool& malformed) {
  std::vector<std::string> bodies;
  malformed = false;
  while (stream.size() >= 4) {
    const uint32_t length = be32(stream);
    if (length < 4 || length > quorvane::mux::kLongestMessage) {
      malformed = true;
      break;
    }
    if (stream.size() - 4 < length) break;
    bodies.emplace_back(stream.substr(4, length));
    stream.remove_prefix(4 + length);
  }
  return bodies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  const size_t chunk = 1 + fuzz::take_byte(input) % 64;

  bool malformed = false;
  const std::vector<std::string> expected = reference(input, malformed);

  Framer framer;
  std::vector<std::string> seen;
  bool stopped = false;
  for (size_t at = 0; at < input.size() && !stopped; at += chunk) {
    framer.append(input.substr(at, chunk));
    std::string_view body;
    for (;;) {
      const Framer::Status status = framer.next(body);
      if (status == Framer::Status::NeedMore) break;
      if (status == Framer::Status::Malformed) {
        stopped = true;
        break;
      }
      seen.emplace_back(body);
      // Decoding reads only inside the body (ASan checks the view's end).
      const std::string copy(body);
      (void)quorvane::mux::decode(copy);
    }
  }
  FUZZ_CHECK(seen == expected);
  FUZZ_CHECK(stopped == malformed);
  return 0;
}
