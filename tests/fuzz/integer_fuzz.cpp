// parse_integer for every type it is instantiated for, against std::from_chars
// held to the same grammar. The first byte picks the type ('0' int32_t, '1'
// int64_t, '2' uint32_t, '3' uint64_t), the second the base ('2'..'9', else
// 10); the rest is the text.
#include <string>

#include "fuzz_support.h"
#include "parse.h"

namespace {

template <class Int>
void check(std::string_view text, unsigned base) {
  const quorvane::Result<Int> parsed = quorvane::parse_integer<Int>(text, "mode", base);
  const fuzz::IntegerAnswer<Int> expected = fuzz::reference_integer<Int>(text, base);
  if (expected.value) {
    FUZZ_CHECK(parsed.ok() && parsed.value() == *expected.value);
  } else {
    FUZZ_CHECK(!parsed.ok());
    FUZZ_CHECK(parsed.error().kind == quorvane::BackendError::Kind::Command);
    FUZZ_CHECK(parsed.error().message == "failed to parse mode: " + expected.reason);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  const unsigned type = fuzz::take_choice(input, 4);
  const uint8_t base_byte = fuzz::take_byte(input);
  const unsigned base = base_byte >= '2' && base_byte <= '9' ? base_byte - '0' : 10;
  switch (type) {
    case 0:
      check<int32_t>(input, base);
      break;
    case 1:
      check<int64_t>(input, base);
      break;
    case 2:
      check<uint32_t>(input, base);
      break;
    default:
      check<uint64_t>(input, base);
      break;
  }
  return 0;
}
