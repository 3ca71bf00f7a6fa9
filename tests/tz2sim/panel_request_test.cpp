// What the panel's page may send, and from where: text from the network
// becomes a statement only through these checks.
#include <gtest/gtest.h>

#include "panel.h"
#include "panel_state.h"
#include "tz2sim/temp_dir.h"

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

struct TokenCase {
    const char *target;
    bool allowed;
};

void PrintTo(const TokenCase &c, std::ostream *os) { *os << c.target; }

class PanelToken : public ::testing::TestWithParam<TokenCase> {};

TEST_P(PanelToken, OnlyTheWholeTokenOnce) {
    EXPECT_EQ(panel_token_allowed(GetParam().target, "0123456789abcdef0123456789abcdef"),
              GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PanelToken,
    ::testing::Values(TokenCase{"/ws?token=0123456789abcdef0123456789abcdef", true},
                      TokenCase{"/ws?x=1&token=0123456789abcdef0123456789abcdef&y", true},
                      TokenCase{"/ws", false},
                      TokenCase{"/ws?", false},
                      TokenCase{"/ws?token=", false},
                      TokenCase{"/ws?token=0123456789abcdef", false},  // a prefix
                      TokenCase{"/ws?token=0123456789abcdef0123456789abcdeF", false},
                      TokenCase{"/ws?token=0123456789abcdef0123456789abcdef0", false},
                      TokenCase{"/ws?token=0123456789abcdef0123456789abcdef"
                                "&token=0123456789abcdef0123456789abcdef",
                                false},
                      TokenCase{"/ws?TOKEN=0123456789abcdef0123456789abcdef", false}));

TEST(PanelToken, NoTokenAllowsNothing) { EXPECT_FALSE(panel_token_allowed("/ws?token=", "")); }

TEST(PanelToken, NewOnesAreRandomHex) {
    const std::string a = panel_new_token(), b = panel_new_token();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

TEST(PanelToken, FromAFileItsFirstLineIfItIsOne) {
    tz2test::TempDir d;
    std::string why;
    EXPECT_EQ(panel_token_from_file(d.write("t", "  my-Secret_token.42~  \nmore\n"), why),
              "my-Secret_token.42~");
    for (const char *bad : {"short\n", "has a blank inside\n", "caf\xc3\xa9-caf\xc3\xa9-caf\n", ""}) {
        EXPECT_EQ(panel_token_from_file(d.write("b", bad), why), std::nullopt) << bad;
        EXPECT_NE(why.find("a panel token is one line of 16 to 256"), std::string::npos) << why;
    }
    EXPECT_EQ(panel_token_from_file(d.path + "/none", why), std::nullopt);
    EXPECT_NE(why.find("No such file"), std::string::npos) << why;
}

// What the page shows of the terminal's text: UTF-8 as it is.
TEST(PanelText, KeepsUtf8AndMarksOtherBytes) {
    EXPECT_EQ(json_string("5 \xc2\xb5s caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x94"),
              "\"5 \xc2\xb5s caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x94\"");
    EXPECT_EQ(json_string("a\"\\\n\x01"), "\"a\\\"\\\\\\u000a\\u0001\"");
    EXPECT_EQ(json_string("\xff \xc3 \xed\xa0\x80"), "\"\\ufffd \\ufffd \\ufffd\\ufffd\\ufffd\"");
}

}  // namespace
}  // namespace tz2sim
