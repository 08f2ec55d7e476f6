#include <gtest/gtest.h>

#include "base/text.hpp"

namespace {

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
