#include <gtest/gtest.h>

#include "cpu/gdb_rsp.h"

namespace {

using sim::rsp::Item;

std::vector<Item> feed_in_pieces(const std::string &stream, std::size_t piece) {
    sim::rsp::Framer f;
    std::vector<Item> items;
    for (std::size_t i = 0; i < stream.size(); i += piece) f.feed(stream.substr(i, piece), items);
    return items;
}

// The same stream cut anywhere gives the same items.
class FramerPieces : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FramerPieces, CutsPacketsAcksInterruptsAndBadChecksums) {
    const std::string stream = "+" + sim::rsp::frame("qSupported:swbreak+") + "junk\x03" +
                               "$g#00" + "-" + sim::rsp::frame("X100,2:}]}\x03") + "$m0,4#f";
    const auto items = feed_in_pieces(stream, GetParam());
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0].kind, Item::Kind::Ack);
    EXPECT_EQ(items[1].kind, Item::Kind::Packet);
    EXPECT_EQ(items[1].payload, "qSupported:swbreak+");
    EXPECT_EQ(items[2].kind, Item::Kind::Interrupt);
    EXPECT_EQ(items[3].kind, Item::Kind::BadChecksum);
    EXPECT_EQ(items[4].kind, Item::Kind::Nack);
    EXPECT_EQ(items[5].kind, Item::Kind::Packet);  // the last packet is not complete yet
}

INSTANTIATE_TEST_SUITE_P(Pieces, FramerPieces, ::testing::Values(1, 3, 7, 1000));

TEST(Rsp, EscapesFramedBytesAndTakesThemBack) {
    const std::string binary("a#b$c}d*e\0f", 11);
    const std::string framed = sim::rsp::frame(binary);
    sim::rsp::Framer f;
    std::vector<Item> items;
    f.feed(framed, items);
    ASSERT_EQ(items.size(), 1u);
    ASSERT_EQ(items[0].kind, Item::Kind::Packet);
    EXPECT_EQ(items[0].payload.find_first_of("#$*"), std::string::npos);
    EXPECT_EQ(sim::rsp::unescape(items[0].payload), binary);
    EXPECT_EQ(sim::rsp::unescape("ab}"), std::nullopt);  // cut inside an escape
}

TEST(Rsp, HexRefusesWhatIsNotHex) {
    EXPECT_EQ(sim::rsp::from_hex("00ff7A"), std::string("\x00\xff\x7a", 3));
    EXPECT_EQ(sim::rsp::from_hex("0"), std::nullopt);
    EXPECT_EQ(sim::rsp::from_hex("0g"), std::nullopt);
    EXPECT_EQ(sim::rsp::parse_hex("bf000060"), 0xbf000060u);
    EXPECT_EQ(sim::rsp::parse_hex(""), std::nullopt);
    EXPECT_EQ(sim::rsp::parse_hex("12,"), std::nullopt);
    EXPECT_EQ(sim::rsp::hex_u32_le(0x12345678u), "78563412");
}

}  // namespace
