// Control-socket messages: what we send, byte for byte, and how the master's
// stream is cut and read, whatever the chunking.
#include "backend/ssh/mux_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::mux {
namespace {

using namespace std::string_literals;

// Encodes big-endian, most significant byte first: u32(4) is the bytes 00 00 00 04, and
// u32(0x80000006) begins with byte 0x80. Each char cast keeps only the low byte of its shift.
std::string u32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
// A length-prefixed string: its size as u32, then its bytes. str("") is four zero bytes, and
// embedded NULs count towards the size because std::string's size includes them.
std::string str(const std::string& s) { return u32(static_cast<uint32_t>(s.size())) + s; }
// A whole message as sent on the socket: the body's length as u32 ahead of the body. decode()
// takes bodies without this prefix, and Framer is what strips it from a stream.
std::string frame(const std::string& body) {
  return u32(static_cast<uint32_t>(body.size())) + body;
}

TEST(MuxEncode, HelloAndNewSessionAreTheDocumentedLayout) {
  EXPECT_EQ(encode_hello(), frame(u32(1) + u32(4)));
  const std::vector<std::string> env = {"LANG=C.UTF-8", "LC_ALL=C"};
  // The "s" literal keeps the embedded NUL, so the expected bytes check that encode_new_session
  // writes the command at its full length rather than stopping at the NUL. The environment strings
  // follow last, in the order given.
  const std::string expected =
      frame(u32(0x10000002) + u32(7) + str("") + u32(0) + u32(0) + u32(0) + u32(0) +
            u32(0xffffffff) + str("") + str("printf '%s\\0' a\0b"s) + str(env[0]) + str(env[1]));
  EXPECT_EQ(encode_new_session(7, "printf '%s\\0' a\0b"s, env), expected);
}

TEST(MuxDecode, EveryReplyOfASession) {
  // A hello reply may carry whole string pairs after the version; the reply is still accepted, and
  // only the version is read out of it.
  auto hello = decode(u32(1) + u32(4) + str("info") + str("x") + str("") + str(""));
  ASSERT_TRUE(hello);
  EXPECT_EQ(std::get<Hello>(*hello).version, 4u);

  auto opened = decode(u32(0x80000006) + u32(7) + u32(3));
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::get<SessionOpened>(*opened).request_id, 7u);
  EXPECT_EQ(std::get<SessionOpened>(*opened).session_id, 3u);

  auto failure = decode(u32(0x80000003) + u32(7) + str("Session open refused by peer"));
  ASSERT_TRUE(failure);
  EXPECT_FALSE(std::get<Refusal>(*failure).permission_denied);
  EXPECT_EQ(std::get<Refusal>(*failure).reason, "Session open refused by peer");
  auto denied = decode(u32(0x80000002) + u32(7) + str("no"));
  ASSERT_TRUE(denied);
  EXPECT_TRUE(std::get<Refusal>(*denied).permission_denied);

  // Bytes after the exit value do not stop the decode, whereas a body one field short does.
  auto exit = decode(u32(0x80000004) + u32(3) + u32(126) + "trailing");
  ASSERT_TRUE(exit);
  EXPECT_EQ(std::get<ExitMessage>(*exit).exit_value, 126u);
  // Only success is checked for this type, whose body here is just a type and one u32.
  EXPECT_TRUE(decode(u32(0x80000008) + u32(3)));
}

TEST(MuxDecode, CutShortOrUnknownIsNothing) {
  // Each body is either missing part of a field or of a type decode does not take as a reply.
  // decode must return an empty result for every one instead of reading past the end.
  for (const std::string& body : {
           ""s,
           u32(1),                                      // hello without a version
           u32(1) + u32(4) + str("name"),               // extension without a value
           u32(1) + u32(4) + "\x00\x00"s,               // half a string length
           u32(0x80000006) + u32(7),                    // opened without a session id
           u32(0x80000003) + u32(7) + u32(5) + "four",  // reason longer than the body
           u32(0x80000004) + u32(3),                    // exit without a value
           u32(0x10000002) + u32(1),                    // a request, not a reply
           u32(0x8000000f) + u32(1),                    // a type we do not know
       }) {
    EXPECT_FALSE(decode(body)) << testing::PrintToString(body);
  }
}

TEST(MuxFramer, CutsTheSameMessagesFromAnyChunking) {
  const std::vector<std::string> bodies = {u32(1) + u32(4), u32(0x80000006) + u32(7) + u32(3),
                                           u32(0x80000004) + u32(3) + u32(0)};
  std::string stream;
  for (const auto& body : bodies) stream += frame(body);
  // Every chunk size from one byte to the whole stream is tried, so splits fall inside length
  // prefixes, inside bodies and on message boundaries.
  for (size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    Framer framer;
    std::vector<std::string> seen;
    // After each append, every ready message is drained, since one chunk can complete several.
    for (size_t at = 0; at < stream.size(); at += chunk) {
      framer.append(std::string_view(stream).substr(at, chunk));
      std::string_view body;
      while (framer.next(body) == Framer::Status::Ready) seen.emplace_back(body);
    }
    EXPECT_EQ(seen, bodies) << "chunk " << chunk;
    // pending() at zero shows no bytes are kept back after the last message.
    EXPECT_EQ(framer.pending(), 0u);
  }
}

TEST(MuxFramer, ALengthNoMessageHasIsMalformed) {
  // Lengths 0 and 3 are shorter than a four-byte type, and kLongestMessage + 1 and 0xffffffff
  // exceed the limit. next() must report Malformed from the prefix alone, although four body bytes
  // follow.
  for (uint32_t length : {0u, 3u, static_cast<uint32_t>(kLongestMessage + 1), 0xffffffffu}) {
    Framer framer;
    framer.append(u32(length) + "abcd");
    std::string_view body;
    EXPECT_EQ(framer.next(body), Framer::Status::Malformed) << length;
  }
  Framer partial;
  // A length of 8 with only three body bytes is incomplete, not malformed: next() asks for more.
  partial.append(u32(8) + "abc");
  std::string_view body;
  EXPECT_EQ(partial.next(body), Framer::Status::NeedMore);
}

}  // namespace
}  // namespace quorvane::mux
