#include <gtest/gtest.h>

#include "base/text.hpp"

namespace {

using namespace std::string_literals;

TEST(Quote, EscapesLikeAGoLiteral) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"web", R"("web")"},
        {"say \"hi\" \\", R"("say \"hi\" \\")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {"\x01\x1b\x7f", R"("\x01\x1b\x7f")"},
        {"caf\xC3\xA9 → ✗", "\"caf\xC3\xA9 → ✗\""},
        {"\xFF" "a\xC3", R"("\xffa\xc3")"},
        {"\xC2\xA0", R"("\u00a0")"},          // no-break space is not printable
        {"\xE2\x80\x8B", R"("\u200b")"},      // format character
        {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(qm::quote(in), out) << out;
}

TEST(Visible, EscapesControlsAndKeepsLineBreaksAndTabs) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text → ✓ é", "plain text → ✓ é"},
        {"a\tb\nc\r\nd", "a\tb\nc\r\nd"},                                   // layout stays
        {"\x1b]0;pwned\x07\x1b[31m raw \0 nul"s, R"(\x1b]0;pwned\a\x1b[31m raw \x00 nul)"},
        {"cr\rlone\r", R"(cr\rlone\r)"},                                       // only CR before LF stays
        {"\b\f\v\x7f", R"(\b\f\v\x7f)"},
        {"c1 \xC2\x9B" "31m \xC2\x85", R"(c1 \u009b31m \u0085)"},              // C1 as code points
        {"bad \x9B\xFF", R"(bad \x9b\xff)"},                                  // and as stray bytes
        {"back\\slash \"q\"", "back\\slash \"q\""},                        // not a quoted literal
        {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},                                     // not a control
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(qm::visible(in), out) << out;
        EXPECT_EQ(qm::visible(qm::visible(in)), out) << "escaping twice changes nothing";
    }
}

TEST(Visible, LogLinesKeepOnlyColourSequences) {
    const std::pair<std::string, std::string> cases[] = {
        {"\x1b[1;31merror\x1b[0m done \x1b[m", "\x1b[1;31merror\x1b[0m done \x1b[m"},
        {"\x1b[38:5:208mtruecolour", "\x1b[38:5:208mtruecolour"},
        {"\x1b[2J\x1b[H", R"(\x1b[2J\x1b[H)"},                         // clear screen, cursor home
        {"\x1b]52;c;ZXZpbA==\x07", R"(\x1b]52;c;ZXZpbA==\a)"},         // clipboard write
        {"\x1b[?25l\x1b[31", R"(\x1b[?25l\x1b[31)"},                   // private mode, unfinished
        {"\x1b[31;\x1b[0m", "\\x1b[31;\x1b[0m"},                     // no SGR inside an SGR
        {"\xC2\x9B" "31m", R"(\u009b31m)"},                               // 8-bit CSI is not kept
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(qm::visibleLogLine(in), out) << out;
}

TEST(PadRight, CountsCodePointsAndNeverTruncates) {
    EXPECT_EQ(qm::padRight("ab", 5), "ab   ");
    EXPECT_EQ(qm::padRight("é→", 5), "é→   ");
    EXPECT_EQ(qm::padRight("exactly5", 5), "exactly5");
    EXPECT_EQ(qm::padRight("", 3), "   ");
    EXPECT_EQ(qm::padRight("\xFF", 2), "\xFF ");
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(qm::trimSpace(" \t\n a b \r\n"), "a b");
    EXPECT_EQ(qm::trimSpace("\xC2\xA0x\xE3\x80\x80"), "x");          // U+00A0, U+3000
    EXPECT_EQ(qm::trimSpace("\xE2\x80\xA8x\xC2\x85"), "x");          // U+2028, U+0085
    EXPECT_EQ(qm::trimSpace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");      // zero-width space is not white space
    EXPECT_EQ(qm::trimSpace("x\xFF"), "x\xFF");
    EXPECT_EQ(qm::trimSpace("   "), "");
    EXPECT_EQ(qm::trimSpace(""), "");
}

}  // namespace
