// The statement table is the language: docs/scenarios.md lists what it holds,
// and its words are the language's keywords.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "scenario.h"

namespace {

using namespace tz2sim;

// The statement list docs/scenarios.md shows, between its two markers.
std::string docs_statement_list() {
    std::ifstream in(std::string(TZ2_SOURCE_DIR) + "/docs/scenarios.md");
    std::ostringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    const std::string begin = "<!-- statement list: from the statement table -->\n";
    const std::string end = "<!-- end of the statement list -->";
    const auto b = text.find(begin);
    const auto e = text.find(end);
    if (b == std::string::npos || e == std::string::npos || e < b) return "(no markers)";
    return text.substr(b + begin.size(), e - b - begin.size());
}

TEST(StatementTable, IsTheDocsStatementList) {
    std::string want = "| statement | what it does |\n|---|---|\n";
    for (const StatementSyntax &s : statement_table()) want += docs_line(s) + "\n";
    EXPECT_EQ(docs_statement_list(), want) << "docs/scenarios.md's list should read:\n" << want;
}

TEST(StatementTable, EveryRowParsesFromItsKeyword) {
    // The keyword alone, or with the least it takes: a parse that reaches the
    // row's own function names what comes after the keyword, not a statement.
    for (const StatementSyntax &s : statement_table()) {
        std::string line;
        const char *unknown = "";  // what the group's dispatch says of a word it does not know
        switch (s.group) {
            case StatementSyntax::Group::Statement:
                line = std::string(s.keyword) + " ?";
                unknown = "a statement (";
                break;
            case StatementSyntax::Group::Call:
                line = std::string("app ") + s.keyword + " ?";
                unknown = "a system call";
                break;
            case StatementSyntax::Group::Expectation:
                line = std::string("expect ") + s.keyword + " ?";
                unknown = "what to expect";
                break;
            case StatementSyntax::Group::ProcessExpectation:
                line = std::string("expect app ") + s.keyword + " ?";
                unknown = "'reads' or 'returns'";
                break;
        }
        ParseOptions o;
        o.processes = {"app"};
        const ParseResult r = parse_scenario("s.tz2", line + "\n", o);
        ASSERT_FALSE(r.ok()) << line;
        EXPECT_THAT(r.errors[0].message, testing::Not(testing::HasSubstr(unknown))) << line;
        // ... and the unknown word itself is refused where the row looks.
        const ParseResult bad = parse_scenario(
            "s.tz2",
            line.substr(0, line.size() - 2 - std::string(s.keyword).size()) + "frobnicate\n", o);
        ASSERT_FALSE(bad.ok()) << line;
        EXPECT_THAT(bad.errors[0].message, testing::HasSubstr(unknown)) << line;
    }
}

TEST(StatementTable, ItsWordsNameNoProcess) {
    for (const StatementSyntax &s : statement_table()) {
        if (s.group == StatementSyntax::Group::Call) continue;
        const ParseResult r =
            parse_scenario("s.tz2", std::string("process ") + s.keyword + "\n", ParseOptions{});
        ASSERT_FALSE(r.ok()) << s.keyword;
        EXPECT_THAT(r.errors[0].message, testing::HasSubstr("is a word of the language"));
    }
}

}  // namespace
