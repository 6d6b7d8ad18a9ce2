// OpenSSH's control-socket protocol, the part a passenger session needs:
// building our messages and cutting the master's byte stream into replies.
// Pure: no I/O here, so the parsing can be tested and fuzzed on its own.
//
// Every message is `u32 length | u32 type | body`, strings `u32 length |
// bytes`, all big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quorvane::mux {

inline constexpr uint32_t kProtocolVersion = 4;

inline constexpr uint32_t kHello = 0x00000001;
inline constexpr uint32_t kNewSession = 0x10000002;
inline constexpr uint32_t kOk = 0x80000001;
inline constexpr uint32_t kPermissionDenied = 0x80000002;
inline constexpr uint32_t kFailure = 0x80000003;
inline constexpr uint32_t kExitMessage = 0x80000004;
inline constexpr uint32_t kSessionOpened = 0x80000006;
inline constexpr uint32_t kTtyAllocFail = 0x80000008;

// No reply of a master to a session comes anywhere near this; a length
// beyond it is a broken peer, never a reason to allocate.
inline constexpr size_t kLongestMessage = 256 * 1024;

// Our hello: the version we speak, no extensions.
std::string encode_hello();

// A passenger session without tty, X11, agent or subsystem, and no escape
// character. `command` is the text the remote login shell runs;
// `environment` holds NAME=value texts offered to the server.
std::string encode_new_session(uint32_t request_id, std::string_view command,
                               std::span<const std::string> environment);

struct Hello {
  uint32_t version;
};
struct SessionOpened {
  uint32_t request_id;
  uint32_t session_id;
};
// MUX_S_FAILURE or MUX_S_PERMISSION_DENIED, with the master's reason.
struct Refusal {
  bool permission_denied;
  uint32_t request_id;
  std::string reason;
};
struct ExitMessage {
  uint32_t session_id;
  uint32_t exit_value;
};
struct TtyAllocFail {
  uint32_t session_id;
};
struct Ok {
  uint32_t request_id;
};
using Message = std::variant<Hello, SessionOpened, Refusal, ExitMessage, TtyAllocFail, Ok>;

// One message body (type and payload, without the length). Nothing: of a
// type we do not know, or cut short. Bytes after the fields we read are
// ignored, as the stock client ignores them; only a hello's extensions (name
// and value strings, skipped) must fill its body exactly.
std::optional<Message> decode(std::string_view body);

// Cuts a byte stream into message bodies, whatever the chunking.
class Framer {
 public:
  enum class Status { NeedMore, Ready, Malformed };

  void append(std::string_view bytes) { buffer_.append(bytes); }
  // Ready: `body` is the next message body (valid until the next call).
  // Malformed: a length no message can have; the stream is unusable.
  Status next(std::string_view& body);
  // Bytes received but not yet handed out as a body.
  size_t pending() const { return buffer_.size() - consumed_; }

 private:
  std::string buffer_;
  size_t consumed_ = 0;
};

}  // namespace quorvane::mux
