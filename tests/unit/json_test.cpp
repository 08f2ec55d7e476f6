#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "base/text.hpp"
#include "json/json.hpp"

using qm::JsonTree;
using qm::Value;

namespace {

struct RoundTrip {
    const char* input;
    const char* compact;  // nullptr: the input must not decode
};

TEST(JsonReader, DecodesOnlyWholeWellFormedDocuments) {
    // clang-format off
    const RoundTrip cases[] = {
        {"  {\"b\":1, \"a\":[true,false,null]}\n", R"({"a":[true,false,null],"b":1})"},
        {"{\"k\":1,\"k\":2}", R"({"k":2})"},  // last duplicate wins
        {"[]", "[]"},
        {"{}", "{}"},
        {"\"x\"", "\"x\""},
        {"-0", "-0"},
        {"1.0", "1"},
        {"1E3", "1000"},
        {"0.0000001", "1e-7"},
        {"1e21", "1e+21"},
        {"123456789012345678901234567890", "1.2345678901234568e+29"},
        {"1e-400", "0"},  // underflow is zero, not an error
        {"0.000001", "0.000001"},
        {"12345678901234567168", "12345678901234567000"},
        {"-9223372036854775808", "-9223372036854776000"},
        {"-1.5e-7", "-1.5e-7"},
        {"1e100", "1e+100"},
        {"[\"\\u00e9\\ud83d\\ude00\"]", "[\"é😀\"]"},
        {"\"\\ud800\"", "\"\xEF\xBF\xBD\""},       // lone surrogate
        {"\"a\xFF" "b\"", "\"a\xEF\xBF\xBD" "b\""},  // invalid UTF-8 byte
        {"\"\\/\"", "\"/\""},
        {"1e400", nullptr},
        {"-1e400", nullptr},
        {"{\"a\":1} x", nullptr},
        {"{\"a\":1}{}", nullptr},
        {"", nullptr},
        {"   ", nullptr},
        {"[1,]", nullptr},
        {"{\"a\":1,}", nullptr},
        {"01", nullptr},
        {"1.", nullptr},
        {".5", nullptr},
        {"+1", nullptr},
        {"\"a\nb\"", nullptr},  // raw control character
        {"\"\\x41\"", nullptr},
        {"tru", nullptr},
        {"NaN", nullptr},
        {"[1 2]", nullptr},
        {"{\"a\" 1}", nullptr},
        {"{1:2}", nullptr},
        {"\"unterminated", nullptr},
    };
    // clang-format on
    for (const auto& c : cases) {
        auto v = qm::parseJSON(c.input);
        if (c.compact == nullptr) {
            EXPECT_FALSE(v.has_value()) << c.input;
        } else {
            ASSERT_TRUE(v.has_value()) << c.input;
            EXPECT_EQ(qm::writeCompact(v->root()), c.compact) << c.input;
        }
    }
}

TEST(JsonReader, NegativeZeroStaysNegative) {
    auto v = qm::parseJSON("-0");
    ASSERT_TRUE(v);
    EXPECT_TRUE(std::signbit(v->root().asNumber()));
}

TEST(JsonReader, NestingLimitIsAnErrorNotACrash) {
    auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto ok = qm::parseJSON(nested(qm::kMaxDepth));
    ASSERT_TRUE(ok);
    // Writing and destroying a tree this deep must not exhaust the stack either.
    EXPECT_EQ(qm::writeCompact(ok->root()).size(), 2 * qm::kMaxDepth);
    EXPECT_GT(qm::writeIndented(ok->root()).size(), 2 * qm::kMaxDepth);
    EXPECT_FALSE(qm::parseJSON(nested(qm::kMaxDepth + 1)));
    EXPECT_FALSE(qm::parseJSON(std::string(1'000'000, '[')));
    std::string objects;
    for (int i = 0; i < 50000; ++i) objects += "{\"a\":";
    EXPECT_FALSE(qm::parseJSON(objects + "1" + std::string(50000, '}')));
}

TEST(JsonReader, LimitsAreNamed) {
    auto failure = [](std::string text) {
        auto doc = qm::readDocument(std::move(text));
        return doc ? qm::JsonFailure::none : doc.error();
    };
    std::string deep = std::string(qm::kMaxDepth + 1, '[') + std::string(qm::kMaxDepth + 1, ']');
    EXPECT_EQ(failure(deep), qm::JsonFailure::tooDeep);
    EXPECT_EQ(qm::describe(qm::JsonFailure::tooDeep), "nested deeper than 128 levels");
    // One value too many is in json_limits_test.cpp, beside the slow tests.
    EXPECT_EQ(qm::describe(qm::JsonFailure::tooMany), "more than 16777216 values");
    EXPECT_EQ(failure("[1,]"), qm::JsonFailure::syntax);
    // A text that does not decode is given back unchanged.
    std::string text = "[\"a\", ]";
    EXPECT_FALSE(qm::readDocument(std::move(text)));
    EXPECT_EQ(text, "[\"a\", ]");  // NOLINT(bugprone-use-after-move): what is checked
}

TEST(JsonReader, ObjectsSortInPlaceKeepingTheLastDuplicate) {
    std::string text = "{";
    for (int i = 40; i >= 0; --i) text += "\"k" + std::to_string(i % 20) + "\":" + std::to_string(i) + ",";
    text += "\"a\":\"x\\u0041\"}";
    auto v = qm::parseJSON(text);
    ASSERT_TRUE(v);
    std::string expected = R"({"a":"xA")";
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) names.push_back(qm::concat({"k", std::to_string(i)}));
    std::sort(names.begin(), names.end());
    for (const auto& n : names) expected += ",\"" + n + "\":" + n.substr(1);
    EXPECT_EQ(qm::writeCompact(v->root()), expected + "}");
}

TEST(JsonReader, KeepingAPartCopiesNothing) {
    auto v = qm::parseJSON(std::string(R"({"data":{"s":"some text"},"other":[1]})"));
    ASSERT_TRUE(v);
    const char* text = v->root()["data"]["s"].asString().data();
    const qm::DocumentPart whole(std::move(*v));
    const qm::DocumentPart kept = whole.part(whole.value()["data"]);
    v.reset();
    const Value& part = kept.value();
    EXPECT_EQ(part["s"].asString().data(), text);
    EXPECT_EQ(qm::writeCompact(part), R"({"s":"some text"})");
    // A copy into a built tree is a copy: its texts are its own.
    auto w = qm::parseJSON(std::string(R"({"data":{"s":"t"}})"));
    Value other = w->root();
    const JsonTree copiedTree = JsonTree::copyOf(other["data"]);
    const Value copied = copiedTree.view();
    EXPECT_NE(copied["s"].asString().data(), other["data"]["s"].asString().data());
    EXPECT_EQ(copied, other["data"]);
}

TEST(JsonReader, ADocumentThatDropsItsTextKeepsEveryValue) {
    // Several MB, so pages are given back while reading: raw texts, names,
    // escaped and invalid UTF-8 texts, numbers, a text longer than a page,
    // and a long run of white space whose pages are given back and then
    // written again by the texts that follow it.
    auto records = [](int from, int to) {
        std::string out;
        for (int i = from; i < to; ++i) {
            std::string n = std::to_string(i);
            out += qm::concat({R"({"name":"project )", n, R"( <beta> & co","zz":[)", n, R"(,"a\u00e9\n",")",
                               i % 7 ? "b" : "\xff", R"("],"id":)", n, R"(,"url":"https://example.com/)", n, R"("},)"});
        }
        return out;
    };
    std::string text = qm::concat({"[", records(0, 40000), "\"", std::string(3 << 20, 'x'), "\",",
                                   std::string(6 << 20, ' '), records(40000, 80000), "{}]"});
    std::string copy = text;
    auto kept = qm::readDocument(std::move(copy));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->text(), text);
    copy = text;
    auto dropped = qm::readDocument(std::move(copy), qm::DocumentText::dropped);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->text(), "");
    EXPECT_EQ(qm::writeCompact(dropped->root()), qm::writeCompact(kept->root()));
    EXPECT_EQ(dropped->root().asArray()[80000]["url"].asString(), "https://example.com/79999");
    // A text that does not decode is not given back: it is no longer whole.
    std::string bad = text + ",";
    EXPECT_FALSE(qm::readDocument(std::move(bad), qm::DocumentText::dropped));
    EXPECT_EQ(bad, "");  // NOLINT(bugprone-use-after-move): emptying it is what is checked
}

TEST(JsonWriter, LongTextsAndDeepTreesGoOutInBoundedPieces) {
    std::string text = "{\"t\":\"" + std::string(1 << 20, '<') + "\",\"d\":" + std::string(qm::kMaxDepth - 1, '[') +
                       std::string(qm::kMaxDepth - 1, ']') + "}";
    auto v = qm::parseJSON(text);
    ASSERT_TRUE(v);
    std::string all, rest;
    size_t largest = 0;
    qm::writeIndented(
        v->root(), rest,
        [&](std::string_view piece) {
            all += piece;
            largest = std::max(largest, piece.size());
        },
        4096);
    all += rest;
    EXPECT_EQ(all, qm::writeIndented(v->root()));
    // A piece is the chunk plus at most one slice of a text (16 KiB, each
    // byte written as up to six).
    EXPECT_LE(largest, 4096u + 6 * (16u << 10) + 16);
    EXPECT_GT(all.size(), 6u << 20);
}

TEST(JsonReader, MembersInDocumentOrder) {
    auto m = qm::parseJSONMembers(R"({"server":"a","Server":5,"server":"b"})");
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 3u);
    EXPECT_EQ((*m)[1].first, "Server");
    EXPECT_FALSE(qm::parseJSONMembers("[1]"));
    EXPECT_FALSE(qm::parseJSONMembers("{\"a\":1} trailing"));
}

TEST(JsonWriter, EscapesTable) {
    const std::pair<std::string, std::string> cases[] = {
        {"\"\\", R"("\"\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x01\x1b\x1f", 3), R"("\u0001\u001b\u001f")"},
        {std::string(1, '\0'), R"("\u0000")"},
        {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"bad\xC3(", R"("bad\ufffd(")"},
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate: three bad bytes
        // DEL and the C1 controls are escaped; U+00A0 and beyond are not.
        {"/ \x7F é ✗", R"("/ \u007f é ✗")"},
        {"\xC2\x80\xC2\x9B\xC2\x9F\xC2\xA0", "\"\\u0080\\u009b\\u009f\xC2\xA0\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(qm::writeCompact(JsonTree(in).view()), out) << in;
}

TEST(JsonWriter, NumberForms) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {7.0, "7"},
        {-7.0, "-7"},
        {0.1, "0.1"},
        {1e-6, "0.000001"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {1e-10, "1e-10"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {123.456, "123.456"},
        {9007199254740993.0, "9007199254740992"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        // Shortest digits padded into plain notation, never the exact binary value.
        {12345678901234567168.0, "12345678901234567000"},
        {-9223372036854775808.0, "-9223372036854776000"},
        {1.5e20, "150000000000000000000"},
        {9.999999999999999e20, "999999999999999900000"},
        {0.00012345, "0.00012345"},
        {-1.25, "-1.25"},
        {123456.789, "123456.789"},
    };
    for (const auto& [d, text] : cases) EXPECT_EQ(qm::writeCompact(Value(d)), text) << text;
}

TEST(JsonWriter, IndentedForm) {
    auto v = qm::parseJSON(R"({"z":{},"a":[1,{"k":[]}],"m":"x"})");
    ASSERT_TRUE(v);
    EXPECT_EQ(qm::writeIndented(v->root()),
              "{\n"
              "  \"a\": [\n"
              "    1,\n"
              "    {\n"
              "      \"k\": []\n"
              "    }\n"
              "  ],\n"
              "  \"m\": \"x\",\n"
              "  \"z\": {}\n"
              "}");
    EXPECT_EQ(qm::writeIndented(Value()), "null");
}

TEST(JsonConversions, IdFieldAndItemList) {
    const std::pair<const char*, const char*> ids[] = {
        {"7", "7"},
        {"\"07\"", "07"},
        {"7.0", "7"},
        {"0.5", "0"},
        {"1.5", "2"},
        {"2.5", "2"},
        {"-0.4", "-0"},
        {"1e21", "1000000000000000000000"},
        {"12345678901234567890", "12345678901234567168"},
        {"null", ""},
        {"true", ""},
        {"[1]", ""},
        {"{}", ""},
        {"\"\"", ""},
    };
    for (const auto& [json, text] : ids) {
        auto v = qm::parseJSON(json);
        ASSERT_TRUE(v) << json;
        EXPECT_EQ(qm::idText(v->root()), text) << json;
    }
    EXPECT_EQ(qm::fieldText(JsonTree("x").view()), "x");
    EXPECT_EQ(qm::fieldText(Value(3)), "");
    EXPECT_EQ(qm::fieldText(Value()), "");
    EXPECT_TRUE(qm::itemList(JsonTree("x").view()).empty());
    EXPECT_EQ(qm::itemList(qm::parseJSON("[1,2]")->root()).size(), 2u);
    EXPECT_TRUE(Value()["missing"].isNull());
    EXPECT_TRUE((qm::parseJSON("{\"a\":1}")->root())["b"].isNull());
}

}  // namespace

// The form handed to another reader escapes only what JSON requires, so a
// text costs that reader little more than its own length, and reads back
// to the same values.
TEST(JsonWriter, MinimalFormEscapesOnlyWhatJsonRequires) {
    const std::string text = R"({"<k>":["a<b&c>\u007f\u0085\u202e","q\"b\\s\n\t\u0001/",1.5,null]})";
    auto v = qm::parseJSON(text);
    ASSERT_TRUE(v);
    std::string out, pieces;
    qm::writeCompactMinimal(
        v->root(), out, [&pieces](std::string_view p) { pieces += p; }, 4);
    pieces += out;
    EXPECT_EQ(pieces, "{\"<k>\":[\"a<b&c>\x7f\xc2\x85\xe2\x80\xae\",\"q\\\"b\\\\s\\n\\t\\u0001/\",1.5,null]}");
    auto back = qm::parseJSON(pieces);
    ASSERT_TRUE(back);
    EXPECT_EQ(qm::writeCompact(back->root()), qm::writeCompact(v->root()));
}
