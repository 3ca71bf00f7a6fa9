#include "cpu/gdb_rsp.h"

namespace sim::rsp {

namespace {
int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
constexpr char kDigits[] = "0123456789abcdef";
}  // namespace

void Framer::feed(std::string_view bytes, std::vector<Item> &out) {
    for (const char c : bytes) {
        switch (state_) {
        case State::Idle:
            if (c == '$') {
                body_.clear();
                sum_ = 0;
                state_ = State::Body;
            } else if (c == '\x03') {
                out.push_back({Item::Kind::Interrupt, {}});
            } else if (c == '+') {
                out.push_back({Item::Kind::Ack, {}});
            } else if (c == '-') {
                out.push_back({Item::Kind::Nack, {}});
            }  // anything else between packets is noise
            break;
        case State::Body:
            if (c == '#') {
                state_ = State::Sum1;
            } else if (c == '$') {  // a packet cut short: start again
                body_.clear();
                sum_ = 0;
            } else {
                body_.push_back(c);
                sum_ += static_cast<unsigned char>(c);
            }
            break;
        case State::Sum1:
        case State::Sum2: {
            const int d = digit(c);
            if (state_ == State::Sum1) {
                given_ = d < 0 ? 0x100 : static_cast<unsigned>(d) << 4;
                state_ = State::Sum2;
                break;
            }
            state_ = State::Idle;
            const bool good = d >= 0 && given_ < 0x100 && (given_ | static_cast<unsigned>(d)) == (sum_ & 0xFFu);
            out.push_back({good ? Item::Kind::Packet : Item::Kind::BadChecksum, std::move(body_)});
            body_.clear();
            break;
        }
        }
    }
}

std::uint8_t checksum(std::string_view payload) {
    unsigned s = 0;
    for (const char c : payload) s += static_cast<unsigned char>(c);
    return static_cast<std::uint8_t>(s);
}

std::string frame(std::string_view payload) {
    std::string body;
    body.reserve(payload.size() + 8);
    for (const char c : payload) {
        if (c == '#' || c == '$' || c == '}' || c == '*') {
            body.push_back('}');
            body.push_back(static_cast<char>(c ^ 0x20));
        } else {
            body.push_back(c);
        }
    }
    const std::uint8_t sum = checksum(body);
    std::string out = "$" + body + "#";
    out.push_back(kDigits[sum >> 4]);
    out.push_back(kDigits[sum & 15]);
    return out;
}

std::optional<std::string> unescape(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] != '}') {
            out.push_back(data[i]);
            continue;
        }
        if (++i == data.size()) return std::nullopt;
        out.push_back(static_cast<char>(data[i] ^ 0x20));
    }
    return out;
}

std::string to_hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

std::string hex_u32_le(std::uint32_t v) {
    const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
    return to_hex(std::string_view(b, 4));
}

std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi << 4 | lo));
    }
    return out;
}

std::optional<std::uint64_t> parse_hex(std::string_view text) {
    if (text.empty() || text.size() > 16) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : text) {
        const int d = digit(c);
        if (d < 0) return std::nullopt;
        v = v << 4 | static_cast<unsigned>(d);
    }
    return v;
}

}  // namespace sim::rsp
