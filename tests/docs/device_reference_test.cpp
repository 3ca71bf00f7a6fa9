// docs/device.md against the driver: every command byte the driver handles
// and every event character it produces has its row in the reference. The
// lists come from the user header, whose constants are the driver's own; a
// write of every other byte shows that the driver handles nothing else.
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"
#include "tz2/tz2_keypad.h"

namespace {

// The characters named in the first column of the tables of one section
// ("## TITLE"): "A" / "a", "+", "_", and ranges such as "0" to "9".
std::set<char> first_column_characters(const std::string &doc, const std::string &title) {
    std::set<char> out;
    std::istringstream in(doc);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) inside = line.rfind("## " + title, 0) == 0;
        if (!inside || line.rfind("| ", 0) != 0) continue;
        const std::string cell = line.substr(2, line.find(" |", 2) - 2);
        char last = 0;
        bool range = false;
        for (std::size_t i = 0; i + 2 < cell.size() + 1; ++i) {
            if (cell.compare(i, 4, " to ") == 0) range = true;
            if (cell[i] != '"' || i + 2 >= cell.size() || cell[i + 2] != '"') continue;
            const char c = cell[i + 1];
            if (range && last != 0)
                for (char r = last; r <= c; ++r) out.insert(r);
            out.insert(c);
            last = c;
            range = false;
            i += 2;
        }
    }
    return out;
}

std::string device_md() {
    std::ifstream in(std::string(TZ2_SOURCE_DIR) + "/docs/device.md");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

#define TZ2_LIST_ITEM(c) c,
const std::vector<char> kCommands = {TZ2_COMMANDS(TZ2_LIST_ITEM)};
const std::vector<char> kEvents = {TZ2_EVENTS(TZ2_LIST_ITEM)};

TEST(DeviceReference, EveryCommandByteHasItsRow) {
    const std::set<char> rows = first_column_characters(device_md(), "Commands");
    ASSERT_FALSE(rows.empty()) << "no command table in docs/device.md";
    for (char c : kCommands) EXPECT_TRUE(rows.count(c)) << "command '" << c << "'";
}

TEST(DeviceReference, EveryEventCharacterAndEveryKeyHasItsRow) {
    const std::set<char> rows = first_column_characters(device_md(), "Events");
    ASSERT_FALSE(rows.empty()) << "no event table in docs/device.md";
    for (char c : kEvents) EXPECT_TRUE(rows.count(c)) << "event '" << c << "'";
    for (const char *k = TZ2_KEYMAP; *k != 0; ++k)
        EXPECT_TRUE(rows.count(*k)) << "key '" << *k << "'";
}

class NoOtherCommand : public tz2test::TerminalTest {};

TEST_F(NoOtherCommand, EveryByteOutsideTheListChangesNothing) {
    ASSERT_EQ(t().load(), 0);
    sim::Process &p = t().spawn();
    const int fd = p.open();
    ASSERT_GE(fd, 0);
    t().run_for(sim::milliseconds(50));
    std::string others;
    for (int b = 1; b < 256; ++b)
        if (std::find(kCommands.begin(), kCommands.end(), static_cast<char>(b)) == kCommands.end())
            others.push_back(static_cast<char>(b));
    const std::size_t log = t().log().size();
    const std::size_t lcd = t().lcd_calls().size();
    std::vector<std::size_t> pins;
    for (unsigned port = 0; port < 8; ++port)
        for (unsigned bit = 0; bit < 32; ++bit)
            pins.push_back(t().soc().gpio.history({port, bit}).size());
    const unsigned out0 = t().board().expander.port_levels(0);

    EXPECT_EQ(p.write(fd, others), static_cast<long>(others.size()));
    t().run_for(sim::milliseconds(300));

    EXPECT_EQ(t().log().size(), log) << t().log_text();
    EXPECT_EQ(t().lcd_calls().size(), lcd);
    std::size_t i = 0;
    for (unsigned port = 0; port < 8; ++port)
        for (unsigned bit = 0; bit < 32; ++bit, ++i)
            EXPECT_EQ(t().soc().gpio.history({port, bit}).size(), pins[i])
                << sim::pin_name({port, bit});
    EXPECT_EQ(t().board().expander.port_levels(0), out0);
    EXPECT_FALSE(t().soc().wdt.enabled());
    EXPECT_EQ(p.close(fd), 0);
}

}  // namespace

namespace {

using KeypadPass = tz2test::TerminalTest;

// The reference's figure for a keypad pass with no key is what a pass takes:
// from its first transfer's start to its last one's end, the periodic pass
// after a second of quiet.
TEST_F(KeypadPass, WithNoKeyTakesWhatTheReferenceSays) {
    ASSERT_EQ(t().load(), 0);
    t().run_for(sim::milliseconds(900));
    const sim::Time from = t().now();
    t().run_for(sim::milliseconds(400));
    const auto &rec = t().i2c_record().entries();
    sim::Time first = -1, last = -1;
    for (const sim::I2cRecord &r : rec) {
        if (r.start < from) continue;
        if (first < 0) first = r.start;
        if (r.start > first + sim::milliseconds(200)) break;  // the next pass
        last = r.end;
    }
    ASSERT_GE(first, 0);
    const long ms = std::lround(static_cast<double>(last - first) / 1e6);
    EXPECT_NE(device_md().find("with no key down about " + std::to_string(ms) + " ms"),
              std::string::npos)
        << "a pass took " << ms << " ms";
}

}  // namespace
