// The JSON reader and writer. An input that starts with a NUL byte is a
// recipe for a value built directly (any bytes in its texts, any double);
// any other input is a document for the reader. Either way what the writer
// produces must read back as the same value and write again byte for byte.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "checks.hpp"
#include "json/json.hpp"

namespace {

using qm::JsonTree;
using qm::Value;

// QM_FUZZ_LAX=1 leaves out the check on the digits of numbers, to look for
// crashes and round-trip faults alone while such a fault is open.
bool gLax = false;

// The significant digits of a number's text: no sign, point, exponent, or
// leading and trailing zeros.
std::string significantDigits(std::string_view text) {
    text = text.substr(0, text.find_first_of("eE"));
    std::string digits;
    for (char c : text)
        if (c >= '0' && c <= '9') digits += c;
    size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return "0";
    size_t last = digits.find_last_not_of('0');
    return digits.substr(first, last - first + 1);
}

void checkNumber(double d) {
    std::string t;
    qm::appendJSONNumber(t, d);
    double back = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), back);
    QM_CHECK(ec == std::errc() && end == t.data() + t.size(), t);
    // The same bits: the same double, sign of zero included.
    QM_CHECK(std::memcmp(&back, &d, sizeof d) == 0, t);  // NOLINT(bugprone-suspicious-memory-comparison)

    double a = std::fabs(d);
    if (d == 0) {
        QM_CHECK(t == (std::signbit(d) ? "-0" : "0"), t);
        return;
    }
    size_t e = t.find('e');
    if (a >= 1e-6 && a < 1e21) {
        QM_CHECK(e == std::string::npos, t);
    } else {
        // "1e-7", "1e+21": a signed exponent without leading zeros.
        QM_CHECK(e != std::string::npos && e + 2 < t.size(), t);
        QM_CHECK((t[e + 1] == '+' || t[e + 1] == '-') && t[e + 2] != '0', t);
    }
    // The shortest digits that read back as the same double.
    if (gLax) return;
    char buf[64];
    auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    QM_CHECK(significantDigits(t) == significantDigits(std::string_view(buf, sci.ptr)), t);
}

// Every number checked, every text valid UTF-8 (the reader's promise).
void walk(const Value& v, bool textsFromReader) {
    switch (v.kind()) {
        case Value::Kind::number: checkNumber(v.asNumber()); break;
        case Value::Kind::string:
            if (textsFromReader) QM_CHECK(qmfuzz::validUtf8(v.asString()), v.asString());
            break;
        case Value::Kind::array:
            for (const auto& e : v.asArray()) walk(e, textsFromReader);
            break;
        case Value::Kind::object:
            for (const auto& [k, e] : v.asObject()) {
                if (textsFromReader) QM_CHECK(qmfuzz::validUtf8(k), k);
                walk(e, textsFromReader);
            }
            break;
        default: break;
    }
}

bool allTextsValid(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::string: return qmfuzz::validUtf8(v.asString());
        case Value::Kind::array:
            for (const auto& e : v.asArray())
                if (!allTextsValid(e)) return false;
            return true;
        case Value::Kind::object:
            for (const auto& [k, e] : v.asObject())
                if (!qmfuzz::validUtf8(k) || !allTextsValid(e)) return false;
            return true;
        default: return true;
    }
}

size_t depth(const Value& v) {
    size_t d = 0;
    if (v.isArray())
        for (const auto& e : v.asArray()) d = std::max(d, depth(e));
    if (v.isObject())
        for (const auto& [k, e] : v.asObject()) d = std::max(d, depth(e));
    return v.isArray() || v.isObject() ? d + 1 : 0;
}

// What the writer produces is plain, safe JSON: valid UTF-8, no raw control
// character (indentation's line feeds aside), and "<", ">", "&", U+2028,
// U+2029 and the bidirectional controls only as escapes.
void checkWritten(std::string_view w, bool indented) {
    QM_CHECK(qmfuzz::validUtf8(w), w);
    for (size_t i = 0; i < w.size(); ++i) {
        auto c = static_cast<unsigned char>(w[i]);
        QM_CHECK(c >= 0x20 || (indented && c == '\n'), w.substr(i, 40));
        QM_CHECK(c != '<' && c != '>' && c != '&' && c != 0x7f, w.substr(i, 40));
        // No C1 control (U+0080..U+009F) either.
        QM_CHECK(!(c == 0xc2 && i + 1 < w.size() && static_cast<unsigned char>(w[i + 1]) <= 0x9f), w.substr(i, 40));
        QM_CHECK(!qmfuzz::isBidiControlAt(w, i), w.substr(i, 40));
    }
    QM_CHECK(w.find("\u2028") == std::string_view::npos && w.find("\u2029") == std::string_view::npos, w);
}

// The writer's output reads back as `v` (texts with invalid UTF-8 aside)
// and writes again the same way.
void checkRoundTrip(const Value& v, bool compareValues) {
    const std::string compact = qm::writeCompact(v);
    checkWritten(compact, false);
    auto again = qm::parseJSON(compact);
    QM_CHECK(again.has_value(), compact);
    if (compareValues) {
        QM_CHECK(again->root() == v, compact);
        QM_CHECK(qm::writeCompact(again->root()) == compact, compact);
    } else {
        // Invalid UTF-8 was written as \ufffd and reads back as U+FFFD, which
        // the writer keeps as it is: from there on the form is stable.
        const std::string second = qm::writeCompact(again->root());
        auto third = qm::parseJSON(second);
        QM_CHECK(third && third->root() == again->root() && qm::writeCompact(third->root()) == second, second);
    }

    const std::string indented = qm::writeIndented(v);
    checkWritten(indented, true);
    auto fromIndented = qm::parseJSON(indented);
    QM_CHECK(fromIndented.has_value(), indented);
    QM_CHECK(fromIndented->root() == again->root(), indented);
}

// ----------------------------------------------------------- built values

struct Recipe {
    const uint8_t* p;
    size_t left;
    uint8_t byte() {
        if (left == 0) return 0;
        --left;
        return *p++;
    }
    std::string text() {
        size_t n = std::min<size_t>(byte() % 32, left);
        std::string s(reinterpret_cast<const char*>(p), n);
        p += n;
        left -= n;
        return s;
    }
};

JsonTree build(Recipe& r, int depthLeft) {
    switch (r.byte() % 8) {
        case 0: return nullptr;
        case 1: return (r.byte() & 1) != 0;
        case 2: {  // any double; the bits of a non-finite one become an integer
            uint64_t bits = 0;
            for (int i = 0; i < 8; ++i) bits = bits << 8 | r.byte();
            double d;
            std::memcpy(&d, &bits, sizeof d);
            if (!std::isfinite(d)) d = static_cast<double>(static_cast<int64_t>(bits));
            return d;
        }
        case 3: return static_cast<int>(static_cast<int8_t>(r.byte()));
        case 4: return r.text();
        case 5: {
            JsonTree::Array a;
            if (depthLeft > 0)
                for (int n = r.byte() % 8; n > 0; --n) a.push_back(build(r, depthLeft - 1));
            return a;
        }
        case 6: {
            JsonTree::Object o;
            if (depthLeft > 0)
                for (int n = r.byte() % 8; n > 0; --n) {
                    std::string k = r.text();
                    o[k] = build(r, depthLeft - 1);
                }
            return o;
        }
        default: {  // near the edges of the plain form: m * 10^e
            int m = static_cast<int16_t>(r.byte() << 8 | r.byte());
            int e = static_cast<int8_t>(r.byte()) % 30;
            return m * std::pow(10.0, e);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gLax = qmfuzz::lax();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0 && data[0] == 0) {
        Recipe r{data + 1, size - 1};
        const JsonTree built = build(r, 16);
        const Value v = built.view();
        walk(v, false);
        checkRoundTrip(v, allTextsValid(v));
        return 0;
    }

    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = qm::parseJSON(text);
    // The document form decodes alike, and names a limit only for a text
    // that breaks it (inputs this small never hold too many values).
    std::string copy(text);
    auto doc = qm::readDocument(std::move(copy));
    QM_CHECK(doc.has_value() == value.has_value(), text);
    if (doc) {
        QM_CHECK(doc->root() == value->root() && doc->text() == text, text);
    } else {
        // readDocument leaves the text as it was when it fails; that is checked here.
        // NOLINTNEXTLINE(bugprone-use-after-move)
        QM_CHECK(copy == text && doc.error() != qm::JsonFailure::tooMany && doc.error() != qm::JsonFailure::none, text);
    }
    auto members = qm::parseJSONMembers(text);
    QM_CHECK(members.has_value() == (value && value->root().isObject()), text);
    if (members) {
        JsonTree::Object last;
        for (const auto& [k, v] : *members) last[k] = JsonTree::copyOf(v);  // the last duplicate wins
        QM_CHECK(JsonTree(std::move(last)).view() == value->root(), text);
    }
    if (!value) return 0;

    walk(value->root(), true);
    checkRoundTrip(value->root(), true);
    // Written in small pieces, the output is the same text.
    std::string pieces, rest;
    qm::writeIndented(
        value->root(), rest, [&pieces](std::string_view p) { pieces += p; }, 64);
    QM_CHECK(pieces + rest == qm::writeIndented(value->root()), text);

    // White space around one document is allowed, anything else after it is
    // not, and one more level of nesting is fine below the limit.
    std::string s(text);
    auto spaced = qm::parseJSON(" \t\r\n" + s + "\n ");
    QM_CHECK(spaced && spaced->root() == value->root(), text);
    QM_CHECK(!qm::parseJSON(s + " 0").has_value(), text);
    auto wrapped = qm::parseJSON("[" + s + "]");
    if (depth(value->root()) < qm::kMaxDepth) {
        QM_CHECK(wrapped && wrapped->root().asArray().size() == 1 && wrapped->root().asArray()[0] == value->root(),
                 text);
    } else {
        QM_CHECK(!wrapped.has_value(), text);
    }
    return 0;
}
