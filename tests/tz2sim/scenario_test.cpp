// The scenario language: times, statements, and the errors of malformed lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "board/wiegand_reader.h"
#include "scenario.h"
#include "session.h"
#include "time_text.h"
#include "wiegand_format.h"

namespace {

using namespace tz2sim;
using sim::microseconds;
using sim::milliseconds;
using sim::seconds;
using ::testing::HasSubstr;

ParseResult parse(const std::string &text) {
    ParseOptions o;
    o.line_exists = board_line_exists;
    return parse_scenario("s.tz2", text, o);
}

// What an expectation statement looks for.
template <typename T>
const T &what(const Statement &st) {
    return std::get<T>(std::get<Expect>(st.action).what);
}

// ---- times ------------------------------------------------------------------------

struct TimeCase {
    const char *text;
    std::optional<sim::Time> ns;
};

class TimeText : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeText, ParsesExactlyOrRefuses) { EXPECT_EQ(parse_time(GetParam().text), GetParam().ns); }

INSTANTIATE_TEST_SUITE_P(
    Units, TimeText,
    ::testing::Values(TimeCase{"2.5s", milliseconds(2500)}, TimeCase{"40ms", milliseconds(40)},
                      TimeCase{"100us", microseconds(100)},
                      TimeCase{"100\xC2\xB5s", microseconds(100)},
                      TimeCase{"100\xCE\xBCs", microseconds(100)}, TimeCase{"250ns", 250},
                      TimeCase{"0.000001s", 1000}, TimeCase{"1.5us", 1500}, TimeCase{"0s", 0},
                      TimeCase{"0.1ns", std::nullopt},  // finer than the clock
                      TimeCase{"40", std::nullopt}, TimeCase{"ms", std::nullopt},
                      TimeCase{"4.ms", std::nullopt}, TimeCase{"-1s", std::nullopt},
                      TimeCase{"1h", std::nullopt}, TimeCase{"1.2.3s", std::nullopt},
                      // The 64-bit range of nanoseconds, to its last one and past it.
                      TimeCase{"9223372036.854775807s", INT64_MAX},
                      TimeCase{"9223372036854775807ns", INT64_MAX},
                      TimeCase{"9223372036.854775808s", std::nullopt},
                      TimeCase{"9223372037s", std::nullopt},
                      TimeCase{"99999999999999999999us", std::nullopt},
                      TimeCase{"000000000000000000000000002ns", 2}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(TimeText, FormatsTheShortestExactForm) {
    EXPECT_EQ(format_time(milliseconds(2500)), "2.5s");
    EXPECT_EQ(format_time(microseconds(40)), "40us");
    EXPECT_EQ(format_time(1234567), "1234.567us");
    EXPECT_EQ(format_time(0), "0s");
    for (sim::Time t : {sim::Time{1}, sim::Time{999}, microseconds(1500), milliseconds(40),
                        seconds(3), sim::Time{1234567}})
        EXPECT_EQ(parse_time(format_time(t)), t) << format_time(t);
    EXPECT_EQ(stamp(seconds(1) + microseconds(234567) + 999), "   1.234567");
}

// ---- statements -------------------------------------------------------------------

TEST(Scenario, TimesAreAbsoluteOrRelativeToTheLinesAbove) {
    auto r = parse(
        "# comment line\n"
        "\n"
        "at 2.5s press 5       # pressed at 2.5 s\n"
        "after 40ms release 5\n"
        "press 1\n"
        "after 1ms\n"
        "at 3s set hook low\n");
    ASSERT_TRUE(r.ok()) << r.errors[0].text();
    const auto &s = r.scenario.statements;
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[0].time, milliseconds(2500));
    EXPECT_EQ(s[0].pos.line, 3);
    EXPECT_EQ(s[0].text, "at 2.5s press 5");
    EXPECT_EQ(s[1].time, milliseconds(2540));
    EXPECT_EQ(s[2].time, milliseconds(2540));  // no time: where the lines above are
    EXPECT_TRUE(std::holds_alternative<Advance>(s[3].action));
    EXPECT_EQ(s[3].time, milliseconds(2541));
    EXPECT_EQ(s[4].time, seconds(3));
    EXPECT_EQ(r.scenario.end, seconds(3));
}

TEST(Scenario, ProcessCallsCarryTheirBytesAndArguments) {
    auto r = parse(
        "process app\n"
        "process guest uid 1000\n"
        "app open\n"
        "app write \"A\\x00\\xff\\n\\\\\\\"\" \"+_\"\n"
        "app ioctl width 40us period 10ms\n"
        "app ioctl 0x1234 arg 7\n"
        "app read 1\n"
        "app read loop\n"
        "app signal SIGINT\n"
        "guest open \"/dev/tzkeypad\"\n");
    ASSERT_TRUE(r.ok()) << r.errors[0].text();
    const auto &s = r.scenario.statements;
    EXPECT_EQ(std::get<ProcessDecl>(s[1].action).uid, 1000);
    EXPECT_EQ(std::get<ProcCall>(s[3].action).bytes, std::string("A\0\xff\n\\\"+_", 8));
    const auto &io = std::get<ProcCall>(s[4].action);
    EXPECT_EQ(io.cmd, 0x89F2u);
    EXPECT_EQ(io.arg, 0x27100028ul);  // period 10000 in the upper half, width 40 in the lower
    EXPECT_EQ(std::get<ProcCall>(s[5].action).cmd, 0x1234u);
    EXPECT_EQ(std::get<ProcCall>(s[5].action).arg, 7ul);
    EXPECT_EQ(std::get<ProcCall>(s[6].action).count, 1u);
    EXPECT_EQ(std::get<ProcCall>(s[7].action).op, ProcCall::Op::ReadLoop);
    EXPECT_EQ(std::get<ProcCall>(s[8].action).sig, 2);
    EXPECT_EQ(std::get<ProcCall>(s[9].action).proc, "guest");
}

// ---- error and signal names: glibc's, and the kernel's ERESTARTSYS ---------------------

struct NameCase {
    const char *name;
    long value;
};

class ErrnoNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ErrnoNames, ParseAsTheNegativeResultAndDescribeBack) {
    const NameCase &c = GetParam();
    auto r = parse("process app\nexpect app returns " + std::string(c.name) + "\n");
    ASSERT_TRUE(r.ok()) << r.errors[0].text();
    EXPECT_EQ(what<ExpectReturns>(r.scenario.statements[1]).value, -c.value);
    EXPECT_EQ(describe_errno(-c.value), std::to_string(-c.value) + " (" + c.name + ")");
}

INSTANTIATE_TEST_SUITE_P(Names, ErrnoNames,
                         ::testing::Values(NameCase{"EACCES", 13}, NameCase{"EAGAIN", 11},
                                           NameCase{"ENOSPC", 28}, NameCase{"ETIMEDOUT", 110},
                                           NameCase{"ERESTARTSYS", 512}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ErrnoNames, ResultsThatNameNoErrorAreNumbersAlone) {
    EXPECT_EQ(describe_errno(0), "0");
    EXPECT_EQ(describe_errno(13), "13");
    EXPECT_EQ(describe_errno(-4096), "-4096");
    EXPECT_EQ(describe_errno(LONG_MIN), std::to_string(LONG_MIN));
}

class SignalNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(SignalNames, WithOrWithoutTheirPrefix) {
    const NameCase &c = GetParam();
    auto r = parse("process app\napp signal " + std::string(c.name) + "\n");
    ASSERT_TRUE(r.ok()) << r.errors[0].text();
    EXPECT_EQ(std::get<ProcCall>(r.scenario.statements[1].action).sig, c.value);
}

INSTANTIATE_TEST_SUITE_P(Names, SignalNames,
                         ::testing::Values(NameCase{"SIGINT", 2}, NameCase{"INT", 2},
                                           NameCase{"SIGTERM", 15}, NameCase{"SIGPIPE", 13},
                                           NameCase{"SIGCHLD", 17}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Scenario, StimuliAndExpectations) {
    auto r = parse(
        "process app\n"
        "press \"*c\" bounce on\n"
        "hold K for 3s\n"
        "type \"1234#\" hold 50ms gap 70ms\n"
        "set bracket low\n"
        "set GPG9 released\n"
        "card 35 company 100 number 5 pulse 40us interval 1ms parity bad\n"
        "card bits 0110\n"
        "intercom id 1 repeat 9\n"
        "fault i2c corrupt 3\n"
        "replay \"cap.vcd\" D0=xin0 D1=XIN1\n"
        "expect app reads \"1234#\" within 2s\n"
        "expect app reads frame [+_+] within 1s\n"
        "expect no app reads for 500ms\n"
        "expect app returns EACCES\n"
        "expect pin OUT_R stays high for 1s\n"
        "expect pulse low on WIEG_OUT_D1 width 40us tolerance 2us within 20ms\n"
        "expect log containing \"Wiegand\" within 10ms\n"
        "expect no reset for 2s\n");
    ASSERT_TRUE(r.ok()) << r.errors[0].text();
    const auto &s = r.scenario.statements;
    EXPECT_EQ(std::get<KeyPress>(s[1].action).keys, "*c");
    EXPECT_EQ(std::get<KeyPress>(s[1].action).bounce, true);
    EXPECT_EQ(std::get<KeyHold>(s[2].action).duration, seconds(3));
    EXPECT_EQ(std::get<KeyType>(s[3].action).keys, "1234#");
    EXPECT_EQ(std::get<KeyType>(s[3].action).gap, milliseconds(70));
    EXPECT_EQ(std::get<SetLine>(s[5].action).level, Level::Released);
    const auto &c = std::get<PresentCard>(s[6].action);
    EXPECT_EQ(c.card.format, CardFormat::W35);
    EXPECT_EQ(c.card.facility, 100u);
    EXPECT_TRUE(c.card.bad_parity);
    EXPECT_EQ(c.pulse, microseconds(40));
    EXPECT_EQ(std::get<PresentCard>(s[7].action).card.bits, "_++_");
    EXPECT_EQ(std::get<IntercomId>(s[8].action).repeat, 9);
    EXPECT_EQ(std::get<InjectFault>(s[9].action).count, 3);
    EXPECT_EQ(std::get<Replay>(s[10].action).map.size(), 2u);
    const auto &e1 = what<ExpectReads>(s[11]);
    EXPECT_EQ(e1.of, ExpectReads::Of::Events);
    EXPECT_EQ(e1.text, "1234#");
    EXPECT_EQ(std::get<Expect>(s[11].action).window, seconds(2));
    EXPECT_EQ(what<ExpectReads>(s[12]).text, "+_+");
    EXPECT_TRUE(std::get<Expect>(s[13].action).negated);
    EXPECT_EQ(what<ExpectReads>(s[13]).of, ExpectReads::Of::Any);
    EXPECT_EQ(what<ExpectReturns>(s[14]).value, -13);
    EXPECT_TRUE(what<ExpectPin>(s[15]).stays);
    const auto &pulse = what<ExpectPulse>(s[16]);
    EXPECT_EQ(pulse.polarity, Level::Low);
    EXPECT_EQ(pulse.width, microseconds(40));
    EXPECT_EQ(pulse.tolerance, microseconds(2));
    EXPECT_TRUE(what<ExpectLog>(s[17]).containing);
}

// ---- errors ---------------------------------------------------------------------------

struct ErrorCase {
    const char *name;
    const char *source;
    int line;
    int column;
    const char *message;  // a part of it
};

class ScenarioError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ScenarioError, GivesLineColumnAndWhatWasExpected) {
    const ErrorCase &c = GetParam();
    auto r = parse(c.source);
    ASSERT_FALSE(r.ok()) << c.source;
    const ParseError &e = r.errors.front();
    EXPECT_EQ(e.pos.line, c.line) << e.text();
    EXPECT_EQ(e.pos.column, c.column) << e.text();
    EXPECT_THAT(e.message, HasSubstr(c.message));
    EXPECT_THAT(e.text(), ::testing::StartsWith("s.tz2:" + std::to_string(c.line) + ":" +
                                                std::to_string(c.column) + ": error: "));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ScenarioError,
    ::testing::Values(
        ErrorCase{"UnknownStatement", "press 5\npres 5\n", 2, 1, "did you mean 'press'?"},
        ErrorCase{"TimeWithoutUnit", "at 40 press 5\n", 1, 4, "with its unit"},
        ErrorCase{"TimeBackwards", "at 2s press 5\nat 1s press 6\n", 2, 4, "time goes backwards"},
        ErrorCase{"BadKey", "press 5x\n", 1, 8, "expected a key of the keypad"},
        ErrorCase{"HashIsAComment", "press #\n", 1, 7, "expected keys"},
        ErrorCase{"UnterminatedString", "process a\na write \"abc\n", 2, 9, "unterminated string"},
        ErrorCase{"BadEscape", "process a\na write \"a\\q\"\n", 2, 11, "unknown escape"},
        ErrorCase{"BadHexEscape", "process a\na write \"\\x4\"\n", 2, 10, "two hexadecimal digits"},
        ErrorCase{"UndeclaredProcess", "app open\n", 1, 1, "declare it first with 'process app'"},
        ErrorCase{"DuplicateProcess", "process a\nprocess a\n", 2, 9, "declared already"},
        ErrorCase{"KeywordAsProcess", "process expect\n", 1, 9, "word of the language"},
        ErrorCase{"FacilityTooLarge", "card H10301 facility 300 number 1\n", 1, 22,
                  "from 0 to 255"},
        ErrorCase{"MissingNumber", "card 34 facility 1\n", 1, 19, "expected 'number'"},
        ErrorCase{"WidthNotWholeMicroseconds", "process a\na ioctl width 40.5us period 10ms\n", 2,
                  15, "whole microseconds"},
        ErrorCase{"PeriodTooLong", "process a\na ioctl width 40us period 70ms\n", 2, 27,
                  "at most 65535us"},
        ErrorCase{"NegativeNeedsWindow", "expect no reset\n", 1, 16, "'within TIME' or 'for TIME'"},
        ErrorCase{"LogNeedsDeadline", "expect log \"x\"\n", 1, 15, "a deadline"},
        ErrorCase{"UnknownLine", "set RELAYY low\n", 1, 5, "unknown board line 'RELAYY'"},
        ErrorCase{"BadLevel", "set hook up\n", 1, 10, "a level"},
        ErrorCase{"TrailingWords", "press 5 now\n", 1, 9, "the end of the statement"},
        ErrorCase{"BoardOptionLate", "press 5\nboard loopback\n", 2, 1, "before everything else"},
        ErrorCase{"ReplayMapping", "replay \"a.vcd\" D0\n", 1, 16, "SIGNAL=LINE"},
        ErrorCase{"ReadsWhat", "process a\nexpect a reads five\n", 2, 16, "what the process reads"},
        ErrorCase{"PulseLongerThanInterval", "card bits 01 pulse 3ms interval 2ms\n", 1, 1,
                  "shorter than the bit interval"},
        ErrorCase{"BadBits", "card bits +_x\n", 1, 11, "Wiegand bits"},
        ErrorCase{"BadSyscall", "process a\na opne\n", 2, 3, "did you mean 'open'?"},
        // Times past the 64-bit nanosecond range, alone or as a sum.
        ErrorCase{"TimeTooLarge", "at 10000000000s press 5\n", 1, 4, "past the last nanosecond"},
        ErrorCase{"AfterPastTheRange", "at 9223372036s\nafter 1s press 5\n", 2, 7,
                  "past the last nanosecond"},
        ErrorCase{"WindowPastTheRange", "at 9223372036s expect no reset for 1s\n", 1, 36,
                  "past the last nanosecond"},
        ErrorCase{"HoldPastTheRange", "at 9000000000s hold 5 for 9000000000s\n", 1, 27,
                  "past the last nanosecond"},
        ErrorCase{"TypePastTheRange", "type 123456789 hold 1000000000s gap 1000000000s\n", 1, 37,
                  "past the last nanosecond"},
        // A line with no time of its own, after a line that took the time near the end.
        ErrorCase{"StatementPastTheRangeOnALineWithoutATime", "at 9223372036.85s\ntype \"2580\"\n",
                  2, 1, "past the last nanosecond"},
        ErrorCase{"UnknownErrorName", "process a\nexpect a returns EFOO\n", 2, 18,
                  "an error name such as EINVAL"},
        ErrorCase{"UnknownSignal", "process a\na signal SIGFOO\n", 2, 10, "a name such as SIGINT"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Scenario, EveryMalformedLineIsReportedNotJustTheFirst) {
    auto r = parse("press 5\nfrob\npress 6\nat 1 press 7\n");
    ASSERT_EQ(r.errors.size(), 2u);
    EXPECT_EQ(r.errors[0].pos.line, 2);
    EXPECT_EQ(r.errors[1].pos.line, 4);
}

TEST(Scenario, ColumnsCountCharactersNotBytes) {
    auto r = parse("# µ\nat 5µs pres 5\n");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.errors[0].pos.column, 8);
}

// ---- card formats ------------------------------------------------------------------------

struct CardCase {
    CardFormat ours;
    std::uint32_t facility, number;
};

class CardFormats : public ::testing::TestWithParam<CardCase> {};

// A scenario's card decodes back to its fields (the fixed frames of the
// reader's own tests pin the encoding itself).
TEST_P(CardFormats, EncodingDecodesBack) {
    const CardCase &c = GetParam();
    Card card{c.ours, "", c.facility, c.number, false};
    const std::string bits = card.encode();
    const DecodedCard d = decode_card(bits);
    ASSERT_TRUE(d.format.has_value());
    EXPECT_EQ(*d.format, c.ours);
    EXPECT_EQ(d.facility, c.facility);
    EXPECT_EQ(d.number, c.number);
    EXPECT_TRUE(d.parity_ok);
    EXPECT_TRUE(card_matches(card, bits));
    // Any single flipped bit breaks a parity check: that is what parity is for
    // in these formats (every bit is covered by at least one parity bit).
    for (std::size_t i = 0; i < bits.size(); ++i) {
        std::string bad = bits;
        bad[i] = bad[i] == '+' ? '_' : '+';
        EXPECT_FALSE(decode_card(bad).parity_ok) << "bit " << i + 1;
    }
    card.bad_parity = true;
    EXPECT_FALSE(decode_card(card.encode()).parity_ok);
    EXPECT_FALSE(card_matches(Card{c.ours, "", c.facility, c.number, false}, card.encode()));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, CardFormats,
    ::testing::Values(CardCase{CardFormat::H10301, 12, 3456},
                      CardCase{CardFormat::H10301, 255, 65535},
                      CardCase{CardFormat::W34, 17714, 1160},
                      CardCase{CardFormat::W35, 100, 5},
                      CardCase{CardFormat::W35, 4095, 1048575},
                      CardCase{CardFormat::W37, 1, 524287},
                      CardCase{CardFormat::W37, 65535, 0}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(CardFormats, TheRecordedReaderFrameDecodes) {
    // The frame of the field capture, as sigrok's Wiegand decoder reads it.
    std::string bits;
    ASSERT_TRUE(bits_from_digits("0010001010011001000000100100010000", bits));
    const DecodedCard d = decode_card(bits);
    ASSERT_TRUE(d.format.has_value());
    EXPECT_EQ(*d.format, CardFormat::W34);
    EXPECT_EQ(d.facility, 17714u);
    EXPECT_EQ(d.number, 1160u);
    EXPECT_TRUE(d.parity_ok);
    EXPECT_EQ(d.describe(34), "34 bits, 34-bit facility 17714 number 1160, parity good");
    EXPECT_FALSE(decode_card("+_+").format.has_value());
}

}  // namespace
