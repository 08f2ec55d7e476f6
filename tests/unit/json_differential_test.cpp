// The fast reader and writer against the first, simple ones (kept in
// json_reference.*): the same generated and mutated documents must decode
// alike and write out byte for byte alike.
#include <gtest/gtest.h>

#include <string>

#include "json/json.hpp"
#include "support/json_reference.hpp"

namespace {

class Random {
public:
    explicit Random(uint64_t seed) : s_(seed) {}
    uint32_t next() {
        s_ = s_ * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(s_ >> 33);
    }
    uint32_t below(uint32_t n) { return next() % n; }

private:
    uint64_t s_;
};

// Texts that exercise the string paths: plain runs longer than a scan block,
// escapes of every kind, surrogate pairs and lone halves, valid and invalid
// UTF-8, and the characters the writer escapes.
std::string genString(Random& r) {
    // clang-format off
    static const char* const pieces[] = {
        "a", "slug", "Web service for the north region", "0123456789abcdef0123",
        "\\n", "\\t", "\\\"", "\\\\", "\\/", "\\u0041", "\\u00e9", "\\u2028", "\\ud83d\\ude00",
        "\\ud800", "\\udc00x", "\\ud800\\u0041", "é", "✗", "😀", "\xE2\x80\xA9",
        "\xFF", "\xC3", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\xAF", "<&>", "\x7F", " ",
    };
    // clang-format on
    std::string s = "\"";
    for (uint32_t n = r.below(6); n > 0; --n) s += pieces[r.below(sizeof pieces / sizeof *pieces)];
    return s + "\"";
}

std::string genNumber(Random& r) {
    // clang-format off
    static const char* const fixed[] = {
        "0", "-0", "7", "-7", "1.0", "1E3", "1e-7", "0.000001", "1e21", "1e+21", "-1.5e-7",
        "12345678901234567168", "-9223372036854775808", "9007199254740993", "123456789012345",
        "1234567890123456", "0.1", "123.456", "5e-324", "1e-400", "1.7976931348623157e308",
        "4.35e-5", "100000000000000000000", "999999999999999999999", "2.5", "-0.0",
    };
    // clang-format on
    if (r.below(3) == 0) return std::to_string(r.next()) + (r.below(2) ? "" : ".5");
    return fixed[r.below(sizeof fixed / sizeof *fixed)];
}

std::string genValue(Random& r, int depth) {
    uint32_t k = depth > 5 ? r.below(4) : r.below(7);
    std::string ws = r.below(4) == 0 ? " \n\t" : "";
    switch (k) {
        case 0: return genString(r);
        case 1: return genNumber(r);
        case 2: {
            static const char* const lits[] = {"true", "false", "null"};
            return lits[r.below(3)];
        }
        case 3: return r.below(2) ? "[]" : "{}";
        case 4:
        case 5: {
            // Objects: unsorted, sorted, and with duplicate names.
            static const char* const names[] = {"\"id\"",      "\"slug\"", "\"name\"", "\"a\"", "\"b\"", "\"\"",
                                                "\"\\u0061\"", "\"é\"",    "\"\\n\"",  "\"Z\"", "\"zz\""};
            std::string s = "{" + ws;
            uint32_t n = 1 + r.below(depth == 0 ? 20 : 8);
            for (uint32_t i = 0; i < n; ++i) {
                if (i) s += "," + ws;
                s += r.below(5) == 0 ? genString(r) : names[r.below(sizeof names / sizeof *names)];
                s += ws + ":" + ws + genValue(r, depth + 1);
            }
            return s + ws + "}";
        }
        default: {
            std::string s = "[" + ws;
            uint32_t n = 1 + r.below(depth == 0 ? 30 : 6);
            for (uint32_t i = 0; i < n; ++i) {
                if (i) s += "," + ws;
                s += genValue(r, depth + 1);
            }
            return s + ws + "]";
        }
    }
}

void mutate(Random& r, std::string& s) {
    static const char alphabet[] = "{}[]\",:\\u0123456789abcdefE+-. \n\t\x80\xC3\xFF";
    for (uint32_t edits = 1 + r.below(3); edits > 0; --edits) {
        size_t at = r.below(static_cast<uint32_t>(s.size() + 1));
        char ch = alphabet[r.below(sizeof alphabet - 1)];
        switch (r.below(3)) {
            case 0: s.insert(s.begin() + static_cast<long>(at), ch); break;
            case 1:
                if (at < s.size()) s.erase(at, 1);
                break;
            default:
                if (at < s.size()) s[at] = ch;
                break;
        }
    }
}

// Mutated documents never crash the reader, and whatever decodes writes out
// in a form that reads back to the same text.
TEST(JsonReader, MutatedInputsDecodeOrFailCleanly) {
    // clang-format off
    const std::string seeds[] = {
        R"({"data":[{"id":7,"slug":"web","name":"Web \u00e9","ok":true,"n":null,"x":-1.5e-7}]})",
        R"([[[{"a":"\ud83d\ude00"}]],"\\\"",0,-0,1e308])",
    };
    // clang-format on
    Random r(12345);
    for (int round = 0; round < 20000; ++round) {
        std::string s = seeds[round % 2];
        mutate(r, s);
        auto v = qm::parseJSON(s);
        if (!v) continue;
        std::string once = qm::writeCompact(v->root());
        auto again = qm::parseJSON(once);
        ASSERT_TRUE(again) << s;
        EXPECT_EQ(qm::writeCompact(again->root()), once) << s;
        EXPECT_TRUE(qm::parseJSON(qm::writeIndented(v->root())).has_value()) << s;
    }
}

// Decodes `text` with both readers and demands the same outcome and output.
void expectSame(const std::string& text) {
    auto model = qm::reference::parseJSON(text);
    auto fast = qm::parseJSON(text);
    ASSERT_EQ(model.has_value(), fast.has_value()) << text;
    if (!model) return;
    std::string compact = qm::reference::writeCompact(*model);
    ASSERT_EQ(qm::writeCompact(fast->root()), compact) << text;
    ASSERT_EQ(qm::writeIndented(fast->root()), qm::reference::writeIndented(*model)) << text;
    // The adopting overload decodes the same; a copy of any child outlives
    // the document it came from.
    auto adopted = qm::parseJSON(std::string(text));
    ASSERT_TRUE(adopted);
    EXPECT_EQ(qm::writeCompact(adopted->root()), compact);
    if (fast->root().isArray() && !fast->root().asArray().empty()) {
        const qm::JsonTree child = qm::JsonTree::copyOf(fast->root().asArray().back());
        std::string expected = qm::writeCompact(child.view());
        fast.reset();
        EXPECT_EQ(qm::writeCompact(child.view()), expected);
    }
}

TEST(JsonDifferential, GeneratedDocumentsDecodeAndWriteAlike) {
    Random r(20240611);
    for (int i = 0; i < 3000; ++i) expectSame(genValue(r, 0));
}

TEST(JsonDifferential, MutatedDocumentsDecodeAndWriteAlike) {
    Random r(77);
    for (int i = 0; i < 20000; ++i) {
        std::string s = genValue(r, 0);
        mutate(r, s);
        expectSame(s);
    }
}

TEST(JsonDifferential, DocumentOrderMembersAlike) {
    Random r(5);
    for (int i = 0; i < 2000; ++i) {
        std::string s = "{\"k\":1," + genValue(r, 1).substr(0, 0) + "\"server\":" + genValue(r, 1) +
                        ",\"Server\":" + genValue(r, 1) + ",\"server\":" + genValue(r, 1) + "}";
        if (i % 2) mutate(r, s);
        auto model = qm::reference::parseJSONMembers(s);
        auto fast = qm::parseJSONMembers(s);
        ASSERT_EQ(model.has_value(), fast.has_value()) << s;
        if (!model) continue;
        ASSERT_EQ(model->size(), fast->size()) << s;
        for (size_t j = 0; j < model->size(); ++j) {
            EXPECT_EQ((*fast)[j].first, (*model)[j].first);
            EXPECT_EQ(qm::writeCompact((*fast)[j].second), qm::reference::writeCompact((*model)[j].second));
        }
    }
}

// Values the program builds (request bodies, the sandbox's replies) write
// like the same data decoded, also with decoded values moved or copied in.
TEST(JsonValues, BuiltValuesMixWithDecodedOnes) {
    auto decoded = qm::parseJSON(R"({"z":[1,"two",{"k":null}],"a":"x"})");
    ASSERT_TRUE(decoded);
    qm::JsonTree::Object o{{"b", qm::JsonTree(true)},
                           {"list", qm::JsonTree(qm::JsonTree::Array{1, "s", qm::JsonTree()})}};
    o["copied"] = qm::JsonTree::copyOf(decoded->root()["z"]);
    o["moved"] = qm::JsonTree::copyOf(decoded->root());
    o["long"] = std::string(70000, 'k');
    o[std::string(70000, 'n')] = 1.5;
    decoded.reset();
    qm::JsonTree v(std::move(o));
    const qm::JsonTree copied = v;
    v = qm::JsonTree();
    const qm::Value copy = copied.view();
    std::string expected = R"({"b":true,"copied":[1,"two",{"k":null}],"list":[1,"s",null],"long":")" +
                           std::string(70000, 'k') + R"(","moved":{"a":"x","z":[1,"two",{"k":null}]},")" +
                           std::string(70000, 'n') + R"(":1.5})";
    EXPECT_EQ(qm::writeCompact(copy), expected);
    EXPECT_EQ(qm::writeCompact(qm::parseJSON(expected)->root()), expected);
    EXPECT_EQ(qm::fieldText(copy["moved"]["a"]), "x");
    EXPECT_TRUE(copy.asObject().contains(std::string(70000, 'n')));
    EXPECT_EQ(copy, qm::parseJSON(expected)->root());
    EXPECT_FALSE(copy == qm::parseJSON(R"({"b":true})")->root());
    // Accessors of the wrong kind read as empty instead of failing.
    EXPECT_EQ(copy.asString(), "");
    EXPECT_EQ(copy["b"].asNumber(), 0);
    EXPECT_TRUE(qm::JsonTree("x").view().asObject().empty());
    std::vector<std::string> names;
    for (const auto& [name, value] : copy.asObject()) names.emplace_back(name.substr(0, 6));
    EXPECT_EQ(names, (std::vector<std::string>{"b", "copied", "list", "long", "moved", "nnnnnn"}));
}

// A large object arriving unsorted, with duplicates, is sorted once and
// looked up by name.
TEST(JsonValues, LargeUnsortedObjectsSortAndFind) {
    std::string text = "{";
    for (int i = 999; i >= 0; --i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"k5\":\"last\"}";
    auto v = qm::parseJSON(text);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->root().asObject().size(), 1000u);
    EXPECT_EQ(qm::fieldText(v->root()["k5"]), "last");
    EXPECT_EQ(qm::idText(v->root()["k999"]), "999");
    EXPECT_TRUE(v->root()["k1000"].isNull());
    EXPECT_EQ(qm::writeCompact(v->root()), qm::reference::writeCompact(*qm::reference::parseJSON(text)));
}

// JSON output goes out in pieces of about the chunk size, and the pieces
// make up the whole text.
std::string sunk;
int pieces = 0;
void collect(std::string_view piece) {
    sunk += piece;
    ++pieces;
}

TEST(JsonWriter, IndentedOutputInPieces) {
    std::string text = "[";
    for (int i = 0; i < 5000; ++i) text += std::string(i ? "," : "") + R"({"id":)" + std::to_string(i) + R"(,"s":"x"})";
    text += "]";
    auto v = qm::parseJSON(text);
    ASSERT_TRUE(v);
    std::string rest;
    qm::writeIndented(v->root(), rest, collect, 4096);
    sunk += rest;
    EXPECT_EQ(sunk, qm::writeIndented(v->root()));
    EXPECT_GT(pieces, 20);
}

}  // namespace
