#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "base/file.hpp"
#include "base/text.hpp"
#include "json/json.hpp"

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
        {"\xFF"
         "a\xC3",
         R"("\xffa\xc3")"},
        {"\xC2\xA0", R"("\u00a0")"},          // no-break space is not printable
        {"\xE2\x80\x8B", R"("\u200b")"},      // format character
        {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(qm::quote(in), out) << out;
}

// The cases the client shares with the sandbox's pages, which escape server
// text the same way: tests/data/escape_cases.json.
TEST(Visible, EscapesAsThePagesDo) {
    std::string text;
    ASSERT_TRUE(qm::readFile(QM_ESCAPE_CASES, 1 << 20, text)) << QM_ESCAPE_CASES;
    auto doc = qm::parseJSON(text);
    ASSERT_TRUE(doc) << QM_ESCAPE_CASES;
    const qm::Value& cases = doc->root();
    ASSERT_GT(cases["visible"].asArray().size(), 5u);
    ASSERT_GT(cases["log"].asArray().size(), 5u);
    for (const qm::Value& c : cases["visible"].asArray()) {
        SCOPED_TRACE(c["why"].asString());
        const std::string in(c["in"].asString());
        EXPECT_EQ(qm::visible(in), c["out"].asString());
        EXPECT_EQ(qm::visible(qm::visible(in)), c["out"].asString()) << "escaping twice changes nothing";
    }
    // A log line keeps its colour sequences (and ends with the attributes
    // at their defaults); its text is the rest.
    const std::regex sgr("\x1b\\[[0-9;:]*m");
    for (const qm::Value& c : cases["log"].asArray()) {
        SCOPED_TRACE(c["why"].asString());
        EXPECT_EQ(std::regex_replace(qm::visibleLogLine(std::string(c["in"].asString())), sgr, ""),
                  c["text"].asString());
    }
}

// What the table cannot hold: bytes that are not UTF-8, which the pages
// never see (the server's JSON carries text).
TEST(Visible, EscapesBytesThatAreNotUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"bad \x9B\xFF", R"(bad \x9b\xff)"},  // C1 and others as stray bytes
        {"cut \xE2\x82", R"(cut \xe2\x82)"},  // a sequence cut short
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(qm::visible(in), out) << out;
        EXPECT_EQ(qm::visible(qm::visible(in)), out) << "escaping twice changes nothing";
    }
}

TEST(Visible, LogLinesKeepOnlyColourSequences) {
    const std::pair<std::string, std::string> cases[] = {
        {"\x1b[1;31merror\x1b[0m done \x1b[m", "\x1b[1;31merror\x1b[0m done \x1b[m"},
        {"\x1b[38:5:208mtruecolour", "\x1b[38:5:208mtruecolour\x1b[0m"},
        {"\x1b[2J\x1b[H", R"(\x1b[2J\x1b[H)"},                         // clear screen, cursor home
        {"\x1b]52;c;ZXZpbA==\x07", R"(\x1b]52;c;ZXZpbA==\a)"},         // clipboard write
        {"\x1b[?25l\x1b[31", R"(\x1b[?25l\x1b[31)"},                   // private mode, unfinished
        {"\x1b[31;\x1b[0m", "\\x1b[31;\x1b[0m"},                     // no SGR inside an SGR
        {"\xC2\x9B"
         "31m",
         R"(\u009b31m)"},                               // 8-bit CSI is not kept
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(qm::visibleLogLine(in), out) << out;
}

TEST(Visible, LogLinesEndWithAttributesAtTheirDefaults) {
    const std::string reset = "\x1b[0m";
    const std::pair<std::string, std::string> cases[] = {
        // Left set: reset before the line feed (and before a CR LF).
        {"build ok\x1b[8m\n", "build ok\x1b[8m" + reset + "\n"},                   // conceal
        {"\x1b[5mblink\r\n", "\x1b[5mblink" + reset + "\r\n"},                       // blink
        {"\x1b[38;5;0mblack\n", "\x1b[38;5;0mblack" + reset + "\n"},                 // 256 colours: index 0
        {"\x1b[38;2;0;0;0mrgb\n", "\x1b[38;2;0;0;0mrgb" + reset + "\n"},             // true colour, zeros
        {"\x1b[48:2::255:0:0mrgb\n", "\x1b[48:2::255:0:0mrgb" + reset + "\n"},       // colon form
        {"\x1b[0;1mbold", "\x1b[0;1mbold" + reset},                                  // no line feed
        {"\x1b[1m\x1b[22;4m\n", "\x1b[1m\x1b[22;4m" + reset + "\n"},                 // one off, one on
        {"\x1b[3m\x1b[99mx\x1b[23m\n", "\x1b[3m\x1b[99mx\x1b[23m" + reset + "\n"},   // unknown code
        {"\x1b[31mred\nstill red\n", "\x1b[31mred\nstill red" + reset + "\n"},      // inner breaks kept
        // Back at the defaults: nothing added.
        {"\x1b[1;32mok\x1b[0m\n", "\x1b[1;32mok\x1b[0m\n"},
        {"\x1b[31mred\x1b[m\n", "\x1b[31mred\x1b[m\n"},
        {"\x1b[1;4;31;42mx\x1b[22;24;39;49m\n", "\x1b[1;4;31;42mx\x1b[22;24;39;49m\n"},
        {"\x1b[38;5;1mx\x1b[39m\x1b[4:3my\x1b[4:0m\n", "\x1b[38;5;1mx\x1b[39m\x1b[4:3my\x1b[4:0m\n"},
        {"\x1b[8mx\x1b[;m\n", "\x1b[8mx\x1b[;m\n"},
        {"plain \x1b[2J\n", "plain \\x1b[2J\n"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(qm::visibleLogLine(in), out) << qm::quote(in);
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

// HTTP's optional white space is space and tab only: a header value keeps
// a no-break space or a carriage return at its ends.
TEST(TrimOws, RemovesOnlySpaceAndTab) {
    EXPECT_EQ(qm::trimOws(" \t gzip, br \t"), "gzip, br");
    EXPECT_EQ(qm::trimOws("\xC2\xA0x\r"), "\xC2\xA0x\r");
    EXPECT_EQ(qm::trimOws(" \t "), "");
}

TEST(AsciiCase, ComparesLettersOnly) {
    EXPECT_TRUE(qm::equalsIgnoringAsciiCase("Content-Length:", "content-LENGTH:"));
    EXPECT_FALSE(qm::equalsIgnoringAsciiCase("content-length", "content-length:"));
    EXPECT_FALSE(qm::equalsIgnoringAsciiCase("\xC3\x89", "\xC3\xA9"));  // É and é: only ASCII folds
    EXPECT_FALSE(qm::equalsIgnoringAsciiCase("[", "{"));                 // 0x5B and 0x7B differ by 0x20
}

TEST(Numbers, ParseOnlyDigitsWithinTheirCount) {
    struct Case {
        std::string_view text;
        size_t most;
        std::optional<uint64_t> decimal, hex;
    };
    // clang-format off
    const Case cases[] = {
        {"0", 19, 0, 0},
        {"0042", 19, 42, 0x42},
        {"fF", 16, std::nullopt, 255},
        {"18446744073709551615", 20, std::nullopt, std::nullopt},  // 20 digits: past the cap
        {"9999999999999999999", 19, 9999999999999999999u, std::nullopt},
        {"ffffffffffffffff", 16, std::nullopt, UINT64_MAX},
        {"123", 2, std::nullopt, std::nullopt},
        {"", 19, std::nullopt, std::nullopt},
        {"+1", 19, std::nullopt, std::nullopt},
        {" 1", 19, std::nullopt, std::nullopt},
        {"1 ", 19, std::nullopt, std::nullopt},
        {"0x1", 19, std::nullopt, std::nullopt},
        {"-1", 19, std::nullopt, std::nullopt},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(qm::parseDecimal(c.text, c.most), c.decimal) << c.text;
        EXPECT_EQ(qm::parseHex(c.text, c.most), c.hex) << c.text;
    }
    EXPECT_EQ(qm::hexValue('a'), 10);
    EXPECT_EQ(qm::hexValue('F'), 15);
    EXPECT_EQ(qm::hexValue('g'), -1);
    EXPECT_EQ(qm::hexBytes("\x01\xab\xff"s), "01abff");

    std::string out = "v";
    qm::appendDecimal(out, 7, 3);
    qm::appendDecimal(out, 1234, 2);
    qm::appendDecimal(out, 0);
    qm::appendDecimal(out, UINT64_MAX);
    EXPECT_EQ(out, "v0071234018446744073709551615");
}

}  // namespace

namespace {

// The bidirectional controls reorder what a terminal shows ("gnp\u202e.exe"
// can read as an ".exe" named "png"): plain output escapes them as %q does,
// and JSON output escapes them while the value stays the same. Their
// neighbours in the table are left alone.
TEST(Visible, BidirectionalControlsAreEscapedInPlainAndJsonOutput) {
    struct Case {
        uint32_t cp;
        bool control;
    };
    // clang-format off
    const Case cases[] = {
        {0x202A, true}, {0x202B, true}, {0x202C, true}, {0x202D, true}, {0x202E, true},
        {0x2066, true}, {0x2067, true}, {0x2068, true}, {0x2069, true},
        {0x2029, false}, {0x202F, false}, {0x2065, false}, {0x206A, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        std::string ch;
        qm::appendUtf8(ch, c.cp);
        std::string hex;
        qm::appendHex(hex, c.cp, 4);
        const std::string in = "gnp" + ch + ".exe";
        SCOPED_TRACE(hex);
        const std::string escaped = "gnp\\u" + hex + ".exe";
        EXPECT_EQ(qm::visible(in), c.control ? escaped : in);
        EXPECT_EQ(qm::visibleLogLine("\x1b[1m" + in + "\x1b[0m\n"),
                  "\x1b[1m" + (c.control ? escaped : in) + "\x1b[0m\n");
        if (c.control) {
            EXPECT_EQ(qm::quote(in), "\"" + escaped + "\"");
            const std::string json = qm::writeCompact(qm::JsonTree(in).view());
            EXPECT_EQ(json, "\"" + escaped + "\"");
            auto back = qm::parseJSON(json);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->root().asString(), in);
        }
    }
}

}  // namespace
