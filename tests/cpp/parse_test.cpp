// Tests of CommandOutput's decoding, trimming and parsers, and of
// CommandResultValue::from_output.
#include "parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvane {
namespace {

using namespace std::string_view_literals;

// Wraps the bytes as a command's stdout with empty stderr and exit code 0, so each test exercises
// stdout parsing alone.
CommandOutput output_of(std::string_view stdout_bytes) {
  return CommandOutput(RawOutput{std::string(stdout_bytes), "", 0});
}

// Success, or the failure as "error: <message>", so that one EXPECT_EQ shows
// which of the two happened.
template <class T>
std::string outcome(const Result<T>& result) {
  if (result.ok()) return "ok";
  // Every failure in these tests must be a Command error. Any other kind fails the test here,
  // while the message is still returned for comparison.
  EXPECT_EQ(result.error().kind, BackendError::Kind::Command);
  return "error: " + result.error().message;
}

// A letter right after a hex escape is one outside a-f, which the escape
// would otherwise swallow.
TEST(DecodeUtf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  // Each row maps input bytes to the expected text, with each maximal ill-formed subpart replaced
  // by one U+FFFD. In "\xE2\x82z", E2 82 is a valid start of a three-byte character cut off by
  // 'z', so the pair gives one U+FFFD and 'z' survives. In "\xDF\xDF\x80" the second DF cannot
  // continue the first, so the first becomes U+FFFD, and DF 80 then decodes to U+07C0.
  constexpr Case kCases[] = {
      {""sv, ""sv},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E"sv, "café € 𝄞"sv},
      {"a\0b"sv, "a\0b"sv},
      {"\xF4\x8F\xBF\xBF"sv, "\U0010FFFF"sv},
      {"x\xFF\xFEy"sv, "x\uFFFD\uFFFDy"sv},
      {"\xE2\x82z"sv, "\uFFFDz"sv},                // truncated, then a new character
      {"\xED\xA0\x80"sv, "\uFFFD\uFFFD\uFFFD"sv},  // surrogate U+D800
      {"\xC0\x80"sv, "\uFFFD\uFFFD"sv},            // overlong NUL
      {"\xE0\x80\x80"sv, "\uFFFD\uFFFD\uFFFD"sv},  // overlong, three bytes
      {"\xF0\x80\x80\x80"sv, "\uFFFD\uFFFD\uFFFD\uFFFD"sv},
      {"\xF4\x90\x80\x80"sv, "\uFFFD\uFFFD\uFFFD\uFFFD"sv},  // above U+10FFFF
      {"\xF0\x9F\x98"sv, "\uFFFD"sv},                        // cut short by the end
      {"\xC2"sv, "\uFFFD"sv},
      {"\x80\xBF"sv, "\uFFFD\uFFFD"sv},  // stray continuation bytes
      {"\xF5\xF8\xFC\xFE"sv, "\uFFFD\uFFFD\uFFFD\uFFFD"sv},
      {"\xDF\xDF\x80"sv, "\uFFFD\u07C0"sv},  // the breaking byte starts anew
      {"q\xF1\x80\x80\xE1\x80\xC2r\x80s\x80\xBFt"sv, "q\uFFFD\uFFFD\uFFFDr\uFFFDs\uFFFD\uFFFDt"sv},
      {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBFZ"sv, "\uFFFD\uFFFD\uFFFD\uFFFDZ"sv},
  };
  for (const Case& c : kCases) {
    // The trace prints the input escaped, so a failing row is named even when it holds NULs or
    // invalid bytes.
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text);
  }
}

TEST(TrimUnicodeWhitespace, StripsWhiteSpacePropertyAtBothEndsOnly) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  constexpr Case kCases[] = {
      {"  42\n"sv, "42"sv},
      {" \t\n\v\f\rx\r\f\v\n\t "sv, "x"sv},
      {"x\u00A0\u00A0"sv, "x"sv},
      {"\u0085\u1680\u2000x\u200A\u2028\u2029"sv, "x"sv},
      {"\u202F\u205F\u3000x\u3000"sv, "x"sv},
      {"a \u00A0\tb"sv, "a \u00A0\tb"sv},
      {" \u3000\n"sv, ""sv},
      {""sv, ""sv},
      // Blank-looking characters without the property stay.
      {"\u200Bx\u180E"sv, "\u200Bx\u180E"sv},
      {"\x1Cx\x1F"sv, "\x1Cx\x1F"sv},
      {"\uFEFFx"sv, "\uFEFFx"sv},
      // Characters that share bytes with white space: U+0160 ends in A0 like
      // U+00A0 does, U+2080 differs from U+2000 only in its middle byte.
      {" \u0160"sv, "\u0160"sv},
      {"\u2080x\u2080"sv, "\u2080x\u2080"sv},
      {"\u00E9 "sv, "\u00E9"sv},
      {" \U0001D11E"sv, "\U0001D11E"sv},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(trim_unicode_whitespace(c.text), c.trimmed);
  }
}

// stdout() decodes before it trims. In "\xFF \n" the invalid byte first becomes U+FFFD, which is
// not white space, so only " \n" is cut.
TEST(CommandOutputStdout, DecodesThenTrims) {
  EXPECT_EQ(output_of("  42\n").stdout(), "42");
  EXPECT_EQ(output_of("").stdout(), "");
  EXPECT_EQ(output_of("x\xFF\xFEy").stdout(), "x\uFFFD\uFFFDy");
  EXPECT_EQ(output_of("\xFF \n").stdout(), "\uFFFD");
  EXPECT_EQ(output_of("mounted\u00A0\u00A0").stdout(), "mounted");
}

TEST(CommandOutputStdout, EveryThreadSeesTheOneDecodedText) {
  // The text is 100000 'x', one invalid byte and a newline. Decoded and trimmed, it is 100000 + 3
  // bytes: the three UTF-8 bytes of U+FFFD remain, and the newline goes.
  const CommandOutput out = output_of(std::string(100000, 'x') + "\xFF\n");
  std::vector<std::string_view> seen(8);
  {
    std::vector<std::jthread> threads;
    // Eight threads call stdout() at once on one const object. The jthreads join when this block
    // ends, so every view is written before the checks read it.
    for (auto& view : seen) threads.emplace_back([&out, &view] { view = out.stdout(); });
  }
  for (std::string_view view : seen) {
    // Equal data pointers show that all callers got views into a single decoded buffer, not
    // separately built strings.
    EXPECT_EQ(view.data(), seen.front().data());
    EXPECT_EQ(view.size(), 100000 + 3);
  }
  // A later call still returns that same buffer.
  EXPECT_EQ(out.stdout().data(), seen.front().data());
}

TEST(ParseInt, SignedThirtyTwoBit) {
  struct Case {
    std::string_view output;
    std::optional<int32_t> value;
    std::string_view reason;
  };
  const Case kCases[] = {
      {"  42\n", 42, ""},
      {"+7", 7, ""},
      {"-5", -5, ""},
      {"-0", 0, ""},
      {"007", 7, ""},
      {"2147483647", INT32_MAX, ""},
      {"-2147483648", INT32_MIN, ""},
      {"", {}, "cannot parse integer from empty string"},
      {" \n\u00A0", {}, "cannot parse integer from empty string"},
      {"+", {}, "invalid digit found in string"},
      {"-", {}, "invalid digit found in string"},
      {"+-5", {}, "invalid digit found in string"},
      {"--5", {}, "invalid digit found in string"},
      {"4 2", {}, "invalid digit found in string"},
      {"0x1A", {}, "invalid digit found in string"},
      {"12.0", {}, "invalid digit found in string"},
      {"\uFF11\uFF12", {}, "invalid digit found in string"},  // fullwidth digits
      {"99999999999x", {}, "invalid digit found in string"},
      {"2147483648", {}, "number too large to fit in target type"},
      {"99999999999999999999999", {}, "number too large to fit in target type"},
      {"-2147483649", {}, "number too small to fit in target type"},
      {"-99999999999999999999999", {}, "number too small to fit in target type"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.output)));
    // "uid" only names the value in the message, as "failed to parse uid: ".
    const Result<int32_t> result = output_of(c.output).parse_int<int32_t>("uid");
    if (c.value) {
      ASSERT_EQ(outcome(result), "ok");
      EXPECT_EQ(result.value(), *c.value);
    } else {
      EXPECT_EQ(outcome(result), "error: failed to parse uid: " + std::string(c.reason));
    }
  }
}

TEST(ParseInt, UnsignedSixtyFourBit) {
  struct Case {
    std::string_view output;
    std::optional<uint64_t> value;
    std::string_view reason;
  };
  // For the unsigned type '+' is accepted but any '-' is an invalid digit, even on zero. Leading
  // zeros do not count against the range, so thirty digits ending in UINT64_MAX still parse.
  const Case kCases[] = {
      {"4096\n", 4096, ""},
      {"+7", 7, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"000000000018446744073709551615", UINT64_MAX, ""},
      {"", {}, "cannot parse integer from empty string"},
      {"-5", {}, "invalid digit found in string"},
      {"-0", {}, "invalid digit found in string"},
      {"+", {}, "invalid digit found in string"},
      {"-", {}, "invalid digit found in string"},
      {"18446744073709551616", {}, "number too large to fit in target type"},
      {"184467440737095516150", {}, "number too large to fit in target type"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.output)));
    const Result<uint64_t> result = output_of(c.output).parse_int<uint64_t>("file size");
    if (c.value) {
      ASSERT_EQ(outcome(result), "ok");
      EXPECT_EQ(result.value(), *c.value);
    } else {
      EXPECT_EQ(outcome(result), "error: failed to parse file size: " + std::string(c.reason));
    }
  }
}

TEST(ParseInteger, OctalAcceptsOnlyOctalDigitsAndDoesNotTrim) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> value;  // checked through both result types
    std::string_view reason;
  };
  // parse_integer takes the text as given, with no trimming, so " 755" fails on its blank. In base
  // 8 the digits 8 and 9 are invalid. Octal 17777777777 is 2^31 - 1, which is INT32_MAX.
  const Case kCases[] = {
      {"755", 0755, ""},
      {"0644", 0644, ""},
      {"17777777777", INT32_MAX, ""},
      {"8", {}, "invalid digit found in string"},
      {"79", {}, "invalid digit found in string"},
      {" 755", {}, "invalid digit found in string"},
      {"", {}, "cannot parse integer from empty string"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    // Every row is parsed into both a signed 32-bit and an unsigned 64-bit type, and both must
    // agree on the value or the message.
    const Result<int32_t> signed_result = parse_integer<int32_t>(c.text, "mode", 8);
    const Result<uint64_t> unsigned_result = parse_integer<uint64_t>(c.text, "mode", 8);
    if (c.value) {
      ASSERT_EQ(outcome(signed_result), "ok");
      ASSERT_EQ(outcome(unsigned_result), "ok");
      EXPECT_EQ(signed_result.value(), *c.value);
      EXPECT_EQ(unsigned_result.value(), static_cast<uint64_t>(*c.value));
    } else {
      const std::string expected = "error: failed to parse mode: " + std::string(c.reason);
      EXPECT_EQ(outcome(signed_result), expected);
      EXPECT_EQ(outcome(unsigned_result), expected);
    }
  }
}

TEST(ParseInteger, OctalRangeLimits) {
  // Octal 20000000000 is 2^31, one past INT32_MAX. Its negation is exactly INT32_MIN, and
  // -20000000001 is one below it.
  EXPECT_EQ(outcome(parse_integer<int32_t>("20000000000", "mode", 8)),
            "error: failed to parse mode: number too large to fit in target type");
  EXPECT_EQ(outcome(parse_integer<int32_t>("-20000000001", "mode", 8)),
            "error: failed to parse mode: number too small to fit in target type");
  EXPECT_EQ(parse_integer<int32_t>("-20000000000", "mode", 8).value(), INT32_MIN);
  // One followed by twenty-one sevens is 64 one-bits, 2^64 - 1; two followed by twenty-one zeros
  // is 2^64.
  EXPECT_EQ(parse_integer<uint64_t>("1777777777777777777777", "mode", 8).value(), UINT64_MAX);
  EXPECT_EQ(outcome(parse_integer<uint64_t>("2000000000000000000000", "mode", 8)),
            "error: failed to parse mode: number too large to fit in target type");
}

TEST(ParseJson, AcceptsOneDocumentSurroundedByWhiteSpace) {
  const Result<nlohmann::json> doc =
      output_of(" \n{\"a\": [1, \"\xC3\xA9\", null]}\n\n").parse_json();
  ASSERT_EQ(outcome(doc), "ok");
  EXPECT_EQ(doc.value(), (nlohmann::json{{"a", {1, "é", nullptr}}}));
  // A bare scalar is a whole document too.
  EXPECT_EQ(output_of("\"x\"").parse_json().value(), "x");
}

// Only the prefix and the position are ours; the rest of the description is
// the JSON parser's wording.
TEST(ParseJson, ErrorsNameLineAndColumn) {
  struct Case {
    std::string_view output;
    std::string_view position;
  };
  // The position is the 1-based line and column where the parser stopped: in "{} x" the stray x is
  // the fourth character. Blank output reports the same position as empty output. Two documents in
  // a row are an error at the start of the second.
  constexpr Case kCases[] = {
      {"", "line 1, column 1"},
      {"   \n", "line 1, column 1"},
      {"{} x", "line 1, column 4"},
      {"[1] [2]", "line 1, column 5"},
      {"{\n  \"a\": ,\n  \"b\": 2\n}", "line 2, column 8"},
      {"{\"a\":\n 1e999}", "line 2, column 6"},  // number too large for a double
      {"{'a': 1}", "line 1, column 2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.output)));
    const std::string message = outcome(output_of(c.output).parse_json());
    const std::string prefix = "error: failed to parse JSON: parse error at ";
    EXPECT_EQ(message.substr(0, prefix.size()), prefix);
    // Only the position and the colon after it are compared; the parser's own wording after that
    // may change freely.
    EXPECT_EQ(message.substr(prefix.size(), c.position.size() + 1), std::string(c.position) + ":")
        << message;
  }
}

TEST(DelimitedField, SplitsAtEveryDelimiter) {
  struct Case {
    std::string_view output;
    size_t index;
    std::optional<std::string_view> field;
  };
  constexpr std::string_view kPasswd = "deploy:x:1001:1001::/home/deploy:/bin/bash\n";
  // Every delimiter splits, so empty fields keep their index. The passwd line has seven fields:
  // index 4 is the empty one between two colons, and 7 is past the end. The trailing newline is
  // trimmed first, so field 6 is "/bin/bash" without it. Empty output has one empty field, and
  // ":a:" has three.
  const Case kCases[] = {
      {kPasswd, 0, "deploy"}, {kPasswd, 2, "1001"}, {kPasswd, 4, ""}, {kPasswd, 6, "/bin/bash"},
      {kPasswd, 7, {}},       {"", 0, ""},          {"", 1, {}},      {":a:", 0, ""},
      {":a:", 2, ""},         {":a:", 3, {}},       {"a::b", 1, ""},  {"a::b", 2, "b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.output)) + " index " +
                 std::to_string(c.index));
    const CommandOutput out = output_of(c.output);
    const Result<std::string_view> result = out.delimited_field(':', c.index, "passwd entry");
    if (c.field) {
      ASSERT_EQ(outcome(result), "ok");
      EXPECT_EQ(result.value(), *c.field);
    } else {
      EXPECT_EQ(outcome(result), "error: failed to parse passwd entry: field " +
                                     std::to_string(c.index) + " not found");
    }
  }
}

TEST(DelimitedField, ViewsTheCachedText) {
  const CommandOutput out = output_of("root:x:0\n");
  const std::string_view text = out.stdout();
  // The field is a view into stdout()'s cached text, so `out` must outlive it. "0" sits at offset
  // 7 of "root:x:0".
  const std::string_view field = out.delimited_field(':', 2, "uid").value();
  EXPECT_EQ(field.data(), text.data() + 7);
}

TEST(JsonArrayField, EveryWayOfMissingTheFieldGivesOneMessage) {
  constexpr std::string_view kMissing =
      "error: failed to parse target: not found in filesystems[0]";
  struct Case {
    std::string_view output;
    std::string_view outcome_or_value;
  };
  // Only the first array element is read. An empty array, a missing, null or non-string field, a
  // non-object element, a non-array value, a missing key or a top-level array all give one message
  // naming index 0. The row with {} before "/boot" shows later elements are never searched.
  constexpr Case kCases[] = {
      {R"({"filesystems": [{"target": "/", "source": "/dev/sda1"}]})", "/"},
      {R"({"filesystems": [{"target": "/"}, {"target": "/boot"}]})", "/"},
      {R"({"filesystems": []})", kMissing},
      {R"({"filesystems": [{"source": "/dev/sda1"}]})", kMissing},
      {R"({"filesystems": [{"target": null}]})", kMissing},
      {R"({"filesystems": [{"target": 7}]})", kMissing},
      {R"({"filesystems": [{}, {"target": "/boot"}]})", kMissing},
      {R"({"filesystems": ["/"]})", kMissing},
      {R"({"filesystems": {"target": "/"}})", kMissing},
      {R"({"other": [{"target": "/"}]})", kMissing},
      {R"([{"target": "/"}])", kMissing},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.output);
    const Result<std::string> result =
        output_of(c.output).json_array_field("filesystems", "target");
    // Values and error messages share one column, so each row needs only one expectation.
    EXPECT_EQ(result.ok() ? result.value() : outcome(result), c.outcome_or_value);
  }
}

TEST(JsonFields, PassOnTheJsonErrorUnchanged) {
  // Invalid JSON makes both field readers pass on parse_json's own error, not their "not found"
  // messages.
  const CommandOutput out = output_of("{\"a\": ");
  const std::string json_error = outcome(out.parse_json());
  ASSERT_NE(json_error, "ok");
  EXPECT_EQ(outcome(out.json_array_field("a", "b")), json_error);
  EXPECT_EQ(outcome(out.json_nested_field({"a", "b"})), json_error);
}

TEST(JsonNestedField, WalksObjectsFromTheTop) {
  struct Case {
    std::string_view output;
    std::vector<std::string> path;
    std::string_view outcome_or_value;
  };
  // The path is followed key by key from the top object. A missing key, or a non-object in the
  // way, reports that key together with the full dotted path. A value that is reached but is not a
  // string reports the full path. An empty path returns the top value itself: a bare string
  // succeeds, and an object fails under an empty name.
  const Case kCases[] = {
      {R"({"os": {"version": "12", "name": "debian"}})", {"os", "version"}, "12"},
      {R"({"os": {"version": 12}})",
       {"os", "version"},
       "error: failed to parse os.version: value is not a string"},
      {R"({"os": {"version": null}})",
       {"os", "version"},
       "error: failed to parse os.version: value is not a string"},
      {R"({"os": {"version": {"major": "12"}}})",
       {"os", "version"},
       "error: failed to parse os.version: value is not a string"},
      {R"({"os": 12})",
       {"os", "version"},
       "error: failed to parse version: key not found in path os.version"},
      {R"({"os": {"name": "debian"}})",
       {"os", "version"},
       "error: failed to parse version: key not found in path os.version"},
      {R"({"kernel": {"version": "6.1"}})",
       {"os", "version"},
       "error: failed to parse os: key not found in path os.version"},
      {R"(["os"])", {"os"}, "error: failed to parse os: key not found in path os"},
      {R"({"hostname": "web1"})", {"hostname"}, "web1"},
      {R"("bare")", {}, "bare"},
      {R"({"os": "x"})", {}, "error: failed to parse : value is not a string"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.output);
    const Result<std::string> result = output_of(c.output).json_nested_field(c.path);
    EXPECT_EQ(result.ok() ? result.value() : outcome(result), c.outcome_or_value);
  }
}

TEST(KvPairs, FirstSeparatorSplitsAndEmptyValuesAreSkipped) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string_view output;
    Map pairs;
  };
  // Each line splits at its first separator. Lines without one, blank lines and empty values are
  // dropped, and a later duplicate key replaces an earlier value. Spaces inside keys and values
  // are kept. A "\r" before a line's "\n" is removed, but one inside a line stays in the key.
  const Case kCases[] = {
      {"A=1\nB=\nC=x=y\nD\n", {{"A", "1"}, {"C", "x=y"}}},
      {"A=1\nB=\nC=x=y\nD\nA=2", {{"A", "2"}, {"C", "x=y"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"X=1\n k = v \n\nY=2", {{"X", "1"}, {" k ", " v "}, {"Y", "2"}}},
      {"X=1\nB= \nY=2", {{"X", "1"}, {"B", " "}, {"Y", "2"}}},
      {"=v\na\rb=c", {{"", "v"}, {"a\rb", "c"}}},
      {"", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.output)));
    EXPECT_EQ(output_of(c.output).kv_pairs('='), c.pairs);
  }
  // With ':' as the separator, "Name=x" has none and is dropped. The value keeps its leading
  // blank.
  EXPECT_EQ(output_of("Id: 1\nName=x").kv_pairs(':'), (Map{{"Id", " 1"}}));
}

TEST(FirstToken, EndsAtTheFirstWhiteSpaceCharacter) {
  struct Case {
    std::string_view output;
    std::string_view outcome_or_value;
  };
  // Leading white space is skipped, and the token ends at the first character with the White_Space
  // property. So U+00A0 and U+3000 end it, but U+200B does not. Output that is nothing but white
  // space is an error.
  constexpr Case kCases[] = {
      {"d41d8cd98f00b204e9800998ecf8427e  /etc/hosts\n", "d41d8cd98f00b204e9800998ecf8427e"},
      {"  abc\n", "abc"},
      {"abc\tdef", "abc"},
      {"abc\u00A0def", "abc"},
      {"abc\u3000def", "abc"},
      {"abc\u200Bdef ghi", "abc\u200Bdef"},
      {"", "error: failed to parse md5 digest: empty output"},
      {" \n\u00A0", "error: failed to parse md5 digest: empty output"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.output)));
    const Result<std::string> result = output_of(c.output).first_token("md5 digest");
    EXPECT_EQ(result.ok() ? result.value() : outcome(result), c.outcome_or_value);
  }
}

TEST(CommandResultValue, DecodesBothStreamsUntrimmed) {
  // from_output decodes both raw streams again without trimming, so the trimmed stdout() cache
  // filled above does not leak into the result. The exit code and the command string are carried
  // over as given.
  const CommandOutput out(RawOutput{"  a\xFF\n", "warning: \xC0\n", 3});
  ASSERT_EQ(out.stdout(), "a\uFFFD");  // fills the trimmed cache first
  const CommandResultValue value = CommandResultValue::from_output(out, "ls -l /");
  EXPECT_EQ(value.rc, 3);
  EXPECT_EQ(value.stdout_text, "  a\uFFFD\n");
  EXPECT_EQ(value.stderr_text, "warning: \uFFFD\n");
  EXPECT_EQ(value.command, "ls -l /");
}

}  // namespace
}  // namespace quorvane
