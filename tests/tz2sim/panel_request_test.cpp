// What the panel's page may send, and from where: text from the network
// becomes a statement only through these checks.
#include <gtest/gtest.h>

#include "tz2sim/panel.h"

namespace tz2sim {
namespace {

struct CommandCase {
    const char *command;
    const char *statement;  // nullptr: refused
};

void PrintTo(const CommandCase &c, std::ostream *os) { *os << '"' << c.command << '"'; }

class PanelCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(PanelCommand, BecomesTheStatementOrIsRefused) {
    const CommandCase &c = GetParam();
    std::string why;
    const std::optional<std::string> st = panel_statement(c.command, why);
    if (c.statement == nullptr) {
        EXPECT_FALSE(st.has_value()) << "took '" << c.command << "' as '" << st.value_or("") << "'";
        EXPECT_FALSE(why.empty());
    } else {
        ASSERT_TRUE(st.has_value()) << c.command << ": " << why;
        EXPECT_EQ(*st, c.statement);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PanelCommand,
    ::testing::Values(
        CommandCase{"press 5", "press \"5\""}, CommandCase{"press #", "press \"#\""},
        CommandCase{"release K", "release \"K\""}, CommandCase{"release all", "release all"},
        CommandCase{"set hook low", "set hook low"},
        CommandCase{"set bracket released", "set bracket released"},
        CommandCase{"intercom 4095", "intercom id 4095"},
        CommandCase{"card 26 12 3456", "card H10301 facility 12 number 3456"},
        CommandCase{"card 35 4095 1048575 parity bad pulse 40 interval 1000",
                    "card 35 company 4095 number 1048575 parity bad pulse 40us interval 1000us"},
        CommandCase{"card bits 01+_", "card bits 01+_"},
        // Keys outside the matrix, the crossings without a key, other words.
        CommandCase{"press Z", nullptr}, CommandCase{"press 55", nullptr},
        CommandCase{"press \"", nullptr}, CommandCase{"press all", nullptr},
        CommandCase{"set GPB0 high", nullptr}, CommandCase{"set hook up", nullptr},
        // Statements of the language the page has no business sending.
        CommandCase{"quit", nullptr}, CommandCase{"run 10s", nullptr},
        CommandCase{"replay \"/etc/passwd\" D0=xin0", nullptr},
        CommandCase{"process x", nullptr}, CommandCase{"press 5\nquit", nullptr},
        // Numbers out of the format's range, or not plain numbers.
        CommandCase{"card 26 256 1", nullptr}, CommandCase{"card 26 1 65536", nullptr},
        CommandCase{"card 37 1 -1", nullptr}, CommandCase{"card 26 0x1 1", nullptr},
        CommandCase{"intercom 4096", nullptr}, CommandCase{"intercom 99999999999", nullptr},
        CommandCase{"card 26 1 1 pulse 0", nullptr},
        CommandCase{"card 26 1 1 pulse 500 interval 400", nullptr},
        CommandCase{"card 26 1 1 jitter 5", nullptr}, CommandCase{"card bits 012", nullptr},
        CommandCase{"card bits 01 parity bad", nullptr}, CommandCase{"", nullptr}));

TEST(PanelCommand, RefusesOverlongCommandsAndBitStrings) {
    std::string why;
    EXPECT_TRUE(panel_statement("card bits " + std::string(128, '1'), why).has_value()) << why;
    EXPECT_FALSE(panel_statement("card bits " + std::string(129, '1'), why).has_value());
    EXPECT_FALSE(panel_statement("press 5" + std::string(300, ' '), why).has_value());
}

struct OriginCase {
    const char *host;
    const char *origin;
    const char *bind;
    bool allowed;
};

void PrintTo(const OriginCase &c, std::ostream *os) {
    *os << "Host " << c.host << " Origin '" << c.origin << "' bound to " << c.bind;
}

class PanelOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(PanelOrigin, OnlyThePanelsOwnPage) {
    const OriginCase &c = GetParam();
    EXPECT_EQ(panel_origin_allowed(c.host, c.origin, c.bind, 8080), c.allowed)
        << "Host " << c.host << " Origin " << c.origin << " bound to " << c.bind;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PanelOrigin,
    ::testing::Values(
        OriginCase{"127.0.0.1:8080", "http://127.0.0.1:8080", "127.0.0.1", true},
        OriginCase{"localhost:8080", "http://localhost:8080", "127.0.0.1", true},
        OriginCase{"10.0.0.5:8080", "http://10.0.0.5:8080", "10.0.0.5", true},
        OriginCase{"[::1]:8080", "http://[::1]:8080", "::1", true},
        // Another site's page, a page of another port, no Origin at all.
        OriginCase{"127.0.0.1:8080", "http://evil.example", "127.0.0.1", false},
        OriginCase{"127.0.0.1:8080", "http://127.0.0.1:9090", "127.0.0.1", false},
        OriginCase{"127.0.0.1:8080", "", "127.0.0.1", false},
        OriginCase{"127.0.0.1:8080", "null", "127.0.0.1", false},
        // A name pointed at us by DNS: Host and Origin agree, but not with us.
        OriginCase{"evil.example:8080", "http://evil.example:8080", "127.0.0.1", false},
        OriginCase{"localhost:8080", "http://localhost:8080", "10.0.0.5", false},
        OriginCase{"127.0.0.1:8080", "https://127.0.0.1:8080", "127.0.0.1", false}));

}  // namespace
}  // namespace tz2sim
