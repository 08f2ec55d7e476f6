/*
 * A second JSON reader and writer, built on other means than the code under test so that the two
 * can be compared. Reader walks the text once, keeping open containers on its own stack, and
 * returns either a whole Value or nothing. Its optional member list also keeps the outermost
 * object's members in text order, duplicates included. The writer recurses through a Value,
 * compact or indented, and shares its string and number formatting with direct callers.
 */
#include "support/json_reference.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <cstdint>

#include <utf8proc.h>

namespace qm::reference {

namespace {

// UTF-8 is decoded by utf8proc, not by a copy of the code under test, so
// a fault in the reader's decoding shows as a difference. An ill-formed
// sequence counts one byte, as the reader counts it.
int32_t decodeUtf8(std::string_view s, size_t& len) {
    // Set before any check, so a caller can step past a bad sequence by adding len and is sure to
    // move forward.
    len = 1;
    if (s.empty()) return -1;
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                              static_cast<utf8proc_ssize_t>(s.size()), &cp);
    // utf8proc reports an ill-formed or cut-off sequence with a negative result, and cp is then
    // not used.
    if (n <= 0) return -1;
    len = static_cast<size_t>(n);
    return cp;
}

// Splits the code point into 6-bit groups behind a lead byte that gives the length. U+20AC takes
// three bytes: E2 82 AC. Surrogates would be encoded as they stand, so string() replaces them
// before calling.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

Value::~Value() {  // NOLINT(bugprone-exception-escape): see the declaration
    // A reply may nest 10,000 levels deep; tear it down with a work list
    // instead of letting destructors recurse once per level.
    if (!isArray() && !isObject()) return;
    std::vector<Value> pending;
    auto detachChildren = [&pending](Value& v) {
        // Only containers move to the work list; scalars have nothing nested and are destroyed by
        // the clear that follows.
        auto take = [&pending](Value& child) {
            if (child.isArray() || child.isObject()) pending.push_back(std::move(child));
        };
        if (v.isArray()) {
            for (auto& e : v.asArray()) take(e);
            v.asArray().clear();
        } else if (v.isObject()) {
            for (auto& [k, e] : v.asObject()) take(e);
            v.asObject().clear();
        }
    };
    detachChildren(*this);
    while (!pending.empty()) {
        // Moved out before the pop because detachChildren pushes to pending, which may move its
        // storage. By the time v is destroyed its container is empty, so its own destructor does
        // not go deeper.
        Value v = std::move(pending.back());
        pending.pop_back();
        detachChildren(v);
    }
}

// A missing key, or a value that is not an object, gives a shared null instead of an error, so
// lookups can be chained: v["a"]["b"] is null when "a" is absent. An absent member and one that is
// null look the same here.
const Value& Value::operator[](std::string_view key) const {
    static const Value null;
    if (!isObject()) return null;
    const auto& o = asObject();
    auto it = o.find(key);
    return it == o.end() ? null : it->second;
}

// ---------------------------------------------------------------- reader

namespace {

// Reads one document and is then used up, since pos_ is not reset. It keeps a view, so the text
// must outlive it. Each step that fails returns empty, and document() passes that on without a
// partial value.
class Reader {
public:
    explicit Reader(std::string_view text, MemberList* topMembers = nullptr) : s_(text), topMembers_(topMembers) {}

    // The outer loop reads the start of a value; the inner loop places each finished value and
    // closes containers. For [[1]], the 1 goes into the inner array, the first ']' makes that
    // array the finished value, it goes into the outer one, and the second ']' finishes that.
    std::optional<Value> document() {
        // Containers being filled, innermost last; an explicit stack keeps
        // deep nesting off the call stack.
        struct Frame {
            Value container;
            std::string key;  // member awaiting its value (objects)
        };
        std::vector<Frame> stack;
        Value done;
        for (;;) {
            // A value starts here.
            skipSpace();
            if (pos_ >= s_.size()) return std::nullopt;
            char c = s_[pos_];
            if (c == '{' || c == '[') {
                // Checked before the push, so kMaxDepth open containers are allowed and the next
                // one is refused.
                if (stack.size() >= kMaxDepth) return std::nullopt;
                ++pos_;
                stack.push_back({c == '{' ? Value(Value::Object{}) : Value(Value::Array{}), {}});
                skipSpace();
                // An empty container is closed only here, right after it opens. After a comma a
                // value or a key must follow, so [1,] and {"a":1,} are refused.
                if (pos_ < s_.size() && s_[pos_] == (c == '{' ? '}' : ']')) {
                    ++pos_;
                    done = std::move(stack.back().container);
                    stack.pop_back();
                } else if (c == '{') {
                    if (!memberKey(stack.back().key)) return std::nullopt;
                    continue;
                } else {
                    continue;
                }
            } else {
                auto v = scalar();
                if (!v) return std::nullopt;
                done = std::move(*v);
            }
            // A value is complete: hand it to the enclosing containers,
            // closing as many as end here.
            for (;;) {
                if (stack.empty()) {
                    skipSpace();
                    // Only white space may follow the outermost value; "1 2" is refused.
                    if (pos_ != s_.size()) return std::nullopt;
                    return done;
                }
                Frame& top = stack.back();
                bool isObject = top.container.isObject();
                // A stack of one means a direct member of the outermost container. The value is
                // copied here because the next step moves it away.
                if (isObject && topMembers_ && stack.size() == 1) topMembers_->emplace_back(top.key, done);
                if (isObject) {
                    // The last of several equal keys wins: {"a":1,"a":2} keeps 2 in the object,
                    // while the member list holds both.
                    top.container.asObject().insert_or_assign(std::move(top.key), std::move(done));
                    // A moved-from string has unspecified content, so it is cleared before the
                    // next key is read into it.
                    top.key.clear();
                } else {
                    top.container.asArray().push_back(std::move(done));
                }
                skipSpace();
                if (pos_ >= s_.size()) return std::nullopt;
                char d = s_[pos_++];
                if (d == ',') {
                    if (isObject && !memberKey(top.key)) return std::nullopt;
                    break;  // next value
                }
                if (d != (isObject ? '}' : ']')) return std::nullopt;
                // The container is moved out before the pop destroys its frame, and then becomes
                // the finished value for the next round.
                done = std::move(top.container);
                stack.pop_back();
            }
        }
    }

private:
    void skipSpace() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
            ++pos_;
        }
    }

    // Reads `"name" :` leaving the position at the member's value.
    bool memberKey(std::string& key) {
        skipSpace();
        if (pos_ >= s_.size() || s_[pos_] != '"') return false;
        auto k = string();
        if (!k) return false;
        key = std::move(*k);
        skipSpace();
        if (pos_ >= s_.size() || s_[pos_] != ':') return false;
        ++pos_;
        return true;
    }

    // The caller has made sure that a character is left at pos_. What follows a literal or number
    // is not checked here: "truex" reads as true, and document() then refuses the x.
    std::optional<Value> scalar() {
        char c = s_[pos_];
        if (c == '"') {
            auto str = string();
            if (!str) return std::nullopt;
            return Value(std::move(*str));
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        if (literal("true")) return Value(true);
        if (literal("false")) return Value(false);
        if (literal("null")) return Value();
        return std::nullopt;
    }

    bool literal(std::string_view word) {
        // substr stops at the end of the text, so a word that is cut short simply compares
        // unequal.
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    bool digits() {
        size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        // False when no digit was there, which is how "1.", "1e" and "-" are refused.
        return pos_ > start;
    }

    // First walks the JSON number grammar to find where the token ends, then converts it. The walk
    // is needed because from_chars alone would accept forms such as "01" or "1.".
    std::optional<Value> number() {
        size_t start = pos_;
        if (s_[pos_] == '-') ++pos_;
        if (pos_ >= s_.size()) return std::nullopt;
        // Nothing but a fraction or exponent may follow a leading zero. For "01" the token ends
        // after the 0, and the 1 left over is refused by document().
        if (s_[pos_] == '0') {
            ++pos_;
        } else if (!digits()) {
            return std::nullopt;
        }
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (!digits()) return std::nullopt;
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (!digits()) return std::nullopt;
        }
        std::string_view tok = s_.substr(start, pos_ - start);
        double d = 0;
        auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), d);
        if (ec == std::errc::result_out_of_range) {
            // Underflow reads as (signed) zero or a subnormal; only a
            // magnitude beyond the largest double is out of range.
            std::string copy(tok);
            // strtod needs a terminated string, hence the copy. 1e-400 gives 0 and is kept; 1e400
            // gives infinity and is refused.
            d = std::strtod(copy.c_str(), nullptr);
            if (std::isinf(d)) return std::nullopt;
        } else if (ec != std::errc() || end != tok.data() + tok.size()) {
            return std::nullopt;
        }
        return Value(d);
    }

    // Four hex digits, read by the standard library rather than by a copy
    // of the reader's loop; -1 when they are not four hex digits.
    int hex4() {
        if (s_.size() - pos_ < 4) return -1;
        const char* first = s_.data() + pos_;
        unsigned v = 0;
        auto [end, ec] = std::from_chars(first, first + 4, v, 16);
        // from_chars stops at the first character that is no hex digit, so "12g4" ends after two
        // and is refused. pos_ moves only on success.
        if (ec != std::errc() || end != first + 4) return -1;
        pos_ += 4;
        return static_cast<int>(v);
    }

    // Starts on the opening quote and ends just past the closing one. Running out of text before
    // that quote is a failure.
    std::optional<std::string> string() {
        ++pos_;  // opening quote
        std::string out;
        for (;;) {
            if (pos_ >= s_.size()) return std::nullopt;
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return out;
            }
            // Raw control characters, line breaks and tabs included, must be written as escapes
            // inside a string.
            if (c < 0x20) return std::nullopt;
            if (c == '\\') {
                if (++pos_ >= s_.size()) return std::nullopt;
                char e = s_[pos_++];
                switch (e) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        int u = hex4();
                        if (u < 0) return std::nullopt;
                        uint32_t cp = static_cast<uint32_t>(u);
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            // A high surrogate pairs only with an escaped low one.
                            size_t save = pos_;
                            int lo = -1;
                            if (s_.substr(pos_, 2) == "\\u") {
                                pos_ += 2;
                                lo = hex4();
                            }
                            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
                            } else {
                                pos_ = save;
                                cp = 0xFFFD;
                            }
                        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                            // A low surrogate reached here had no high one before it and cannot be
                            // encoded, so it is replaced too.
                            cp = 0xFFFD;
                        }
                        appendUtf8(out, cp);
                        break;
                    }
                    default: return std::nullopt;
                }
                continue;
            }
            if (c < 0x80) {
                out += static_cast<char>(c);
                ++pos_;
                continue;
            }
            size_t len;
            if (decodeUtf8(s_.substr(pos_), len) < 0) {
                // Each ill-formed byte gives its own U+FFFD. The bytes E2 82 before a closing
                // quote give two of them, and the quote still ends the string.
                appendUtf8(out, 0xFFFD);
            } else {
                out.append(s_.substr(pos_, len));
            }
            pos_ += len;
        }
    }

    std::string_view s_;
    MemberList* topMembers_;
    size_t pos_ = 0;
};

}  // namespace

std::optional<Value> parseJSON(std::string_view text) { return Reader(text).document(); }

std::optional<MemberList> parseJSONMembers(std::string_view text) {
    MemberList members;
    auto doc = Reader(text, &members).document();
    // Valid JSON that is not an object is refused as well. After a failure the list may be half
    // filled, so it is dropped.
    if (!doc || !doc->isObject()) return std::nullopt;
    return members;
}

// ---------------------------------------------------------------- writer

void appendJSONString(std::string& out, std::string_view s) {
    // Escapes more than JSON demands: <, > and &, DEL, the control characters up to U+009F, the
    // line and paragraph separators and the bidirectional controls. Other well-formed text is
    // copied byte for byte.
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    while (!s.empty()) {
        unsigned char c = static_cast<unsigned char>(s[0]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '<': out += "\\u003c"; break;
                case '>': out += "\\u003e"; break;
                case '&': out += "\\u0026"; break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        out += "\\u00";
                        out += kHex[c >> 4];
                        out += kHex[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            s.remove_prefix(1);
            continue;
        }
        size_t len;
        int32_t cp = decodeUtf8(s, len);
        // The replacement is written as an escape, one for each ill-formed byte, where the reader
        // stores the character itself.
        if (cp < 0) out += "\\ufffd";
        else if (cp == 0x2028) out += "\\u2028";
        else if (cp == 0x2029) out += "\\u2029";
        else if ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) {
            // Writes the four hex digits from the top down: for U+202E the shifts 12, 8, 4 and 0
            // give 2, 0, 2 and e.
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
        } else if (cp <= 0x9F) {
            // Smaller code points went through the switch above, so this branch covers U+0080 to
            // U+009F, and two digits suffice.
            out += "\\u00";
            out += kHex[cp >> 4];
            out += kHex[cp & 0xF];
        } else out.append(s.substr(0, len));
        s.remove_prefix(len);
    }
    out += '"';
}

void appendJSONNumber(std::string& out, double d) {
    // Negative zero compares equal to zero, so only the sign bit tells them apart. Zero is settled
    // here, before the digit search.
    if (d == 0) {
        out += std::signbit(d) ? "-0" : "0";
        return;
    }
    // The shortest digits that read back as the same double, found the slow
    // way, apart from the writer's: printf with 1, 2, ... 17 significant
    // digits (each the nearest decimal of that length) until strtod gives
    // the double back.
    char buf[64];
    // Seventeen significant digits identify any finite double, so the search succeeds by then.
    // Stopping at the first match also means the digits carry no trailing zeros.
    for (int p = 1; p <= 17; ++p) {
        std::snprintf(buf, sizeof buf, "%.*e", p - 1, d);
        if (std::strtod(buf, nullptr) == d) break;
    }
    std::string_view text(buf);  // [-]D[.DDD]e(+|-)XX
    if (text[0] == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e))
        if (c != '.') digits += c;
    // As ECMAScript's Number::toString: k digits, the point after n of them.
    long k = static_cast<long>(digits.size());
    // The printed exponent counts from the first digit, so n is one more. 12.5 prints as 1.25e+01:
    // digits 125, k = 3, n = 2. The text runs to the end of buf, so strtol finds its terminator.
    long n = std::strtol(text.data() + e + 1, nullptr, 10) + 1;
    // Whole numbers of up to 21 digits are padded with zeros: 1e20 has n = 21 and is written out,
    // while 1e21 has n = 22 and takes the exponent form.
    if (k <= n && n <= 21) {
        out += digits;
        out.append(static_cast<size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        // The point falls inside the digits: 125 with n = 2 gives 12.5.
        out.append(digits, 0, static_cast<size_t>(n));
        out += '.';
        out.append(digits, static_cast<size_t>(n));
    } else if (-6 < n && n <= 0) {
        // Small fractions get -n zeros after the point. 1e-6 has n = -5 and becomes 0.000001; 1e-7
        // has n = -6 and takes the exponent form.
        out += "0.";
        out.append(static_cast<size_t>(-n), '0');
        out += digits;
    } else {
        // One digit comes before the point, and the point is left out when there are no more
        // digits: 1e-7, but 1.5e-7. The exponent written is n - 1, always with a sign.
        out += digits[0];
        if (k > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += n - 1 < 0 ? "e-" : "e+";
        out += std::to_string(n - 1 < 0 ? 1 - n : n - 1);
    }
}

namespace {

void newline(std::string& out, int level) {
    out += '\n';
    out.append(static_cast<size_t>(level) * 2, ' ');
}

// Appends v to out and calls itself for each child, so unlike the reader it uses the call stack in
// step with the nesting. level is the depth of v itself; its children are set one deeper.
void write(std::string& out, const Value& v, bool indent, int level) {
    switch (v.kind()) {
        case Value::Kind::null: out += "null"; return;
        case Value::Kind::boolean: out += v.asBool() ? "true" : "false"; return;
        case Value::Kind::number: appendJSONNumber(out, v.asNumber()); return;
        case Value::Kind::string: appendJSONString(out, v.asString()); return;
        case Value::Kind::array: {
            const auto& a = v.asArray();
            out += '[';
            for (size_t i = 0; i < a.size(); ++i) {
                if (i) out += ',';
                if (indent) newline(out, level + 1);
                write(out, a[i], indent, level + 1);
            }
            // The closing bracket goes on its own line only when there were elements, so an empty
            // array stays [] when indented.
            if (indent && !a.empty()) newline(out, level);
            out += ']';
            return;
        }
        case Value::Kind::object: {
            const auto& o = v.asObject();
            out += '{';
            bool first = true;
            // Members come out in the order in which the object iterates, which is not taken from
            // the parsed text; parseJSONMembers() is the one that keeps text order.
            for (const auto& [k, e] : o) {
                if (!first) out += ',';
                first = false;
                if (indent) newline(out, level + 1);
                appendJSONString(out, k);
                out += indent ? ": " : ":";
                write(out, e, indent, level + 1);
            }
            if (indent && !o.empty()) newline(out, level);
            out += '}';
            return;
        }
    }
}

}  // namespace

std::string writeCompact(const Value& v) {
    std::string out;
    write(out, v, false, 0);
    return out;
}

// An object holding "a": 1 becomes three lines, with the member indented by two spaces. No line
// break follows the last bracket.
std::string writeIndented(const Value& v) {
    std::string out;
    write(out, v, true, 0);
    return out;
}

}  // namespace qm::reference
