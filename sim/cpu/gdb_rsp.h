// The GDB remote serial protocol's packet layer: framing, checksums,
// escapes and hex, apart from any target so that it can be tested alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::rsp {

// What the byte stream from gdb holds, in order.
struct Item {
    enum class Kind { Packet, BadChecksum, Interrupt, Ack, Nack } kind;
    std::string payload;  // a packet's body, escapes still in (only X carries binary)
};

// Cuts the stream into items; a packet split across reads is kept until its end.
class Framer {
  public:
    void feed(std::string_view bytes, std::vector<Item> &out);

  private:
    enum class State { Idle, Body, Sum1, Sum2 } state_ = State::Idle;
    std::string body_;
    unsigned sum_ = 0;
    unsigned given_ = 0;
};

std::uint8_t checksum(std::string_view payload);
// $payload#xx, with '#', '$', '}' and '*' escaped.
std::string frame(std::string_view payload);
// The binary data of an X packet; nullopt when it ends inside an escape.
std::optional<std::string> unescape(std::string_view data);

std::string to_hex(std::string_view bytes);
std::string hex_u32_le(std::uint32_t v);  // a register as the g packet holds it
// nullopt on an odd length or a non-hex digit.
std::optional<std::string> from_hex(std::string_view hex);
// A hex number (no prefix) filling the whole text.
std::optional<std::uint64_t> parse_hex(std::string_view text);

}  // namespace sim::rsp
