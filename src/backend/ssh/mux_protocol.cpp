// Encoding and decoding of control-socket messages.
#include "backend/ssh/mux_protocol.h"

namespace quorvane::mux {
namespace {

void put_u32(std::string& out, uint32_t value) {
  out += static_cast<char>(value >> 24);
  out += static_cast<char>(value >> 16);
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value);
}

void put_string(std::string& out, std::string_view text) {
  put_u32(out, static_cast<uint32_t>(text.size()));
  out += text;
}

// Prefixes `message` (type and body) with its length.
std::string framed(const std::string& message) {
  std::string out;
  out.reserve(4 + message.size());
  put_u32(out, static_cast<uint32_t>(message.size()));
  out += message;
  return out;
}

// Reads fields off the front of a body; any read past its end fails, and
// every later read fails too.
class Reader {
 public:
  explicit Reader(std::string_view body) : rest_(body) {}

  bool u32(uint32_t& value) {
    if (!ok_ || rest_.size() < 4) return ok_ = false;
    const auto byte = [this](size_t i) { return static_cast<uint32_t>(uint8_t(rest_[i])); };
    value = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    rest_.remove_prefix(4);
    return true;
  }

  bool string(std::string_view& text) {
    uint32_t length = 0;
    if (!u32(length)) return false;
    if (rest_.size() < length) return ok_ = false;
    text = rest_.substr(0, length);
    rest_.remove_prefix(length);
    return true;
  }

  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

std::optional<Message> decode_hello(Reader& in) {
  Hello hello{};
  if (!in.u32(hello.version)) return std::nullopt;
  while (!in.empty()) {
    std::string_view name, value;
    if (!in.string(name) || !in.string(value)) return std::nullopt;
  }
  return hello;
}

}  // namespace

std::string encode_hello() {
  std::string message;
  put_u32(message, kHello);
  put_u32(message, kProtocolVersion);
  return framed(message);
}

std::string encode_new_session(uint32_t request_id, std::string_view command,
                               std::span<const std::string> environment) {
  std::string message;
  put_u32(message, kNewSession);
  put_u32(message, request_id);
  put_string(message, "");       // reserved
  put_u32(message, 0);           // want tty
  put_u32(message, 0);           // want X11 forwarding
  put_u32(message, 0);           // want agent forwarding
  put_u32(message, 0);           // subsystem
  put_u32(message, 0xffffffff);  // no escape character
  put_string(message, "");       // terminal type
  put_string(message, command);
  for (const std::string& variable : environment) put_string(message, variable);
  return framed(message);
}

std::optional<Message> decode(std::string_view body) {
  Reader in(body);
  uint32_t type = 0;
  if (!in.u32(type)) return std::nullopt;
  switch (type) {
    case kHello:
      return decode_hello(in);
    case kSessionOpened: {
      SessionOpened opened{};
      if (!in.u32(opened.request_id) || !in.u32(opened.session_id)) return std::nullopt;
      return opened;
    }
    case kFailure:
    case kPermissionDenied: {
      Refusal refusal{type == kPermissionDenied, 0, {}};
      std::string_view reason;
      if (!in.u32(refusal.request_id) || !in.string(reason)) return std::nullopt;
      refusal.reason = reason;
      return refusal;
    }
    case kExitMessage: {
      ExitMessage exit{};
      if (!in.u32(exit.session_id) || !in.u32(exit.exit_value)) return std::nullopt;
      return exit;
    }
    case kTtyAllocFail: {
      TtyAllocFail fail{};
      if (!in.u32(fail.session_id)) return std::nullopt;
      return fail;
    }
    case kOk: {
      Ok ok{};
      if (!in.u32(ok.request_id)) return std::nullopt;
      return ok;
    }
    default:
      return std::nullopt;
  }
}

Framer::Status Framer::next(std::string_view& body) {
  // Handed-out bodies are dropped only now, so the last view stays valid
  // until this call; compacting once half the buffer is dead keeps appends
  // amortised.
  if (consumed_ > 0 && consumed_ * 2 >= buffer_.size()) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  std::string_view rest = std::string_view(buffer_).substr(consumed_);
  if (rest.size() < 4) return Status::NeedMore;
  const auto byte = [&rest](size_t i) { return static_cast<uint32_t>(uint8_t(rest[i])); };
  const uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // A body holds at least its type.
  if (length < 4 || length > kLongestMessage) return Status::Malformed;
  if (rest.size() - 4 < length) return Status::NeedMore;
  body = rest.substr(4, length);
  consumed_ += 4 + length;
  return Status::Ready;
}

}  // namespace quorvane::mux
