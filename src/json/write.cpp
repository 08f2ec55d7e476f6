// The JSON writer: one form for everything the program writes, compact or
// indented. Output goes into a string grown ahead of need and written
// through a raw pointer, optionally handed on in pieces as it fills. It
// walks the tree with a stack of its own, so no depth exhausts the call
// stack, and writes long texts a slice at a time, so a piece stays about
// its chunk size whatever a text's length.
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"
#include "json/scan.hpp"
#include "json/tree.hpp"

namespace qm {

namespace {

class Out {
public:
    explicit Out(std::string& s, const TextSink* sink = nullptr, size_t chunk = 0)
        : s_(s), len_(s.size()), sink_(sink), chunk_(chunk) {}
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;
    ~Out() { s_.resize(len_); }

    // Room for `n` more bytes at the returned pointer; commit() what was written.
    char* need(size_t n) {
        if (s_.size() - len_ < n) grow(n);
        return s_.data() + len_;
    }
    void commit(char* end) { len_ = static_cast<size_t>(end - s_.data()); }
    void put(std::string_view t) {
        char* w = need(t.size());
        std::memcpy(w, t.data(), t.size());
        len_ += t.size();
    }
    void maybeFlush() {
        if (sink_ && len_ >= chunk_) {
            (*sink_)(std::string_view(s_.data(), len_));
            len_ = 0;
        }
    }

private:
    void grow(size_t n) {
        size_t want = std::max(s_.size() * 2, len_ + n + 256);
        // The bytes past len_ are scratch; they are written before they are read.
        s_.resize_and_overwrite(want, [](char*, size_t k) { return k; });
    }

    std::string& s_;
    size_t len_;
    const TextSink* sink_;
    size_t chunk_;
};

constexpr char kHex[] = "0123456789abcdef";

// Input bytes of a text written between two chances to flush; at most six
// output bytes each.
constexpr size_t kTextSlice = 16 << 10;

// A text escaped only where JSON requires it (quotation mark, backslash,
// C0 controls), every other byte as it is: for a reader of our own
// choosing, which takes it as it takes the full form and need not hold
// six bytes for each "<".
void putStringMinimal(Out& o, std::string_view s) {
    const char* p = s.data();
    const char* end = p + s.size();
    o.put("\"");
    while (p < end) {
        const char* sliceEnd = end - p > static_cast<ptrdiff_t>(kTextSlice) ? p + kTextSlice : end;
        char* w = o.need(6 * static_cast<size_t>(sliceEnd - p) + 8);
        for (; p < sliceEnd; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            if (c >= 0x20 && c != '"' && c != '\\') {
                *w++ = *p;
                continue;
            }
            *w++ = '\\';
            if (const char esc = detail::escapeLetter(static_cast<char>(c))) {
                *w++ = esc;
            } else {
                std::memcpy(w, "u00", 3);
                w[3] = kHex[c >> 4];
                w[4] = kHex[c & 0xF];
                w += 5;
            }
        }
        o.commit(w);
        o.maybeFlush();
    }
    o.put("\"");
}

void putString(Out& o, std::string_view s) {
    const char* p = s.data();
    const char* end = p + s.size();
    o.put("\"");
    while (p < end) {
        // A character that starts before the slice's end is written whole.
        const char* sliceEnd = end - p > static_cast<ptrdiff_t>(kTextSlice) ? p + kTextSlice : end;
        char* w = o.need(6 * static_cast<size_t>(sliceEnd - p) + 8);
        while (p < sliceEnd) {
            const char* q = detail::scanText<true>(p, sliceEnd);
            if (q != p) std::memcpy(w, p, static_cast<size_t>(q - p));
            w += q - p;
            p = q;
            if (p == sliceEnd) break;
            unsigned char c = static_cast<unsigned char>(*p);
            if (c >= 0x80) {
                size_t len;
                int32_t cp = utf8At(p, end, len);
                if (cp < 0) {
                    std::memcpy(w, "\\ufffd", 6);
                    w += 6;
                } else if (cp == 0x2028 || cp == 0x2029 || isBidiControl(cp)) {
                    // Line separators, which some readers take as line ends,
                    // and the bidirectional controls, which reorder what a
                    // terminal shows ("gnp.exe" read as "exe.png").
                    std::memcpy(w, "\\u", 2);
                    w[2] = kHex[(cp >> 12) & 0xF];
                    w[3] = kHex[(cp >> 8) & 0xF];
                    w[4] = kHex[(cp >> 4) & 0xF];
                    w[5] = kHex[cp & 0xF];
                    w += 6;
                } else if (cp <= 0x9F) {
                    // C1 controls, which some terminals obey.
                    std::memcpy(w, "\\u00", 4);
                    w[4] = kHex[cp >> 4];
                    w[5] = kHex[cp & 0xF];
                    w += 6;
                } else {
                    std::memcpy(w, p, len);
                    w += len;
                }
                p += len;
                continue;
            }
            ++p;
            char esc = detail::escapeLetter(static_cast<char>(c));
            if (esc) {
                *w++ = '\\';
                *w++ = esc;
            } else {
                // Other control characters, DEL, "<", ">" and "&".
                std::memcpy(w, "\\u00", 4);
                w[4] = kHex[c >> 4];
                w[5] = kHex[c & 0xF];
                w += 6;
            }
        }
        o.commit(w);
        o.maybeFlush();
    }
    o.put("\"");
}

// Writes `d` at `w` (at most 32 bytes); returns the end.
char* putNumber(char* w, double d) {
    if (d == 0) {
        if (std::signbit(d)) *w++ = '-';
        *w++ = '0';
        return w;
    }
    double a = std::fabs(d);
    if (a < 9007199254740992.0 && d == std::trunc(d)) {
        // A whole number below 2^53: its integer digits are the shortest.
        return std::to_chars(w, w + 32, static_cast<int64_t>(d)).ptr;
    }
    // The scientific form of std::to_chars gives the shortest digits that
    // read back as the same double; the fixed and plain forms give the exact
    // binary value instead (12345678901234567168 rather than ...67000).
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
    size_t e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    int exp = 0;
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exp);
    if (a < 1e-6 || a >= 1e21) {
        // Exponent without leading zeros: 1e-07 -> 1e-7.
        std::memcpy(w, mantissa.data(), mantissa.size());
        w += mantissa.size();
        *w++ = 'e';
        *w++ = exp < 0 ? '-' : '+';
        return std::to_chars(w, w + 8, exp < 0 ? -exp : exp).ptr;
    }
    if (mantissa[0] == '-') {
        *w++ = '-';
        mantissa.remove_prefix(1);
    }
    // Plain notation from the digits and the exponent.
    char digits[24];
    size_t n = 0;
    for (char c : mantissa)
        if (c != '.') digits[n++] = c;
    if (exp < 0) {
        *w++ = '0';
        *w++ = '.';
        for (int i = -1; i > exp; --i) *w++ = '0';
        std::memcpy(w, digits, n);
        return w + n;
    }
    size_t whole = static_cast<size_t>(exp) + 1;
    if (whole >= n) {
        std::memcpy(w, digits, n);
        w += n;
        for (size_t i = n; i < whole; ++i) *w++ = '0';
        return w;
    }
    std::memcpy(w, digits, whole);
    w += whole;
    *w++ = '.';
    std::memcpy(w, digits + whole, n - whole);
    return w + (n - whole);
}

void newline(Out& o, size_t level) {
    char* w = o.need(1 + 2 * level);
    *w++ = '\n';
    std::memset(w, ' ', 2 * level);
    o.commit(w + 2 * level);
}

// Writes `root` and everything in it, depth first, with the open
// containers on a stack of its own.
template <bool indent, bool minimal = false>
void putValue(Out& o, const Value& root) {
    auto text = [&o](std::string_view t) { minimal ? putStringMinimal(o, t) : putString(o, t); };
    struct Level {
        const Value* elements;  // an array's, or null for an object
        const Member* members;
        size_t next, count;
    };
    std::vector<Level> open;
    const Value* current = &root;
    for (;;) {
        const Value& v = *current;
        switch (v.kind()) {
            case Value::Kind::null: o.put("null"); break;
            case Value::Kind::boolean: o.put(v.asBool() ? "true" : "false"); break;
            case Value::Kind::number: o.commit(putNumber(o.need(32), v.asNumber())); break;
            case Value::Kind::string: text(v.asString()); break;
            case Value::Kind::array: {
                std::span<const Value> a = v.asArray();
                if (a.empty()) {
                    o.put("[]");
                } else {
                    o.put("[");
                    open.push_back({a.data(), nullptr, 0, a.size()});
                }
                break;
            }
            case Value::Kind::object: {
                ObjectView m = v.asObject();
                if (m.empty()) {
                    o.put("{}");
                } else {
                    o.put("{");
                    open.push_back({nullptr, m.begin(), 0, m.size()});
                }
                break;
            }
        }
        o.maybeFlush();
        // The next child to write, closing every container that is done.
        current = nullptr;
        while (!open.empty()) {
            Level& l = open.back();
            if (l.next < l.count) {
                if (l.next) o.put(",");
                if (indent) newline(o, open.size());
                if (l.elements) {
                    current = &l.elements[l.next];
                } else {
                    const Member& m = l.members[l.next];
                    text(m.key());
                    o.put(indent ? ": " : ":");
                    current = &m.second;
                }
                ++l.next;
                break;
            }
            bool array = l.elements != nullptr;
            open.pop_back();
            if (indent) newline(o, open.size());
            o.put(array ? "]" : "}");
            o.maybeFlush();
        }
        if (!current) return;
    }
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
    Out o(out);
    putString(o, s);
}

std::string quotedJSON(std::string_view s) {
    std::string out;
    appendJSONString(out, s);
    return out;
}

void appendJSONNumber(std::string& out, double d) {
    Out o(out);
    o.commit(putNumber(o.need(32), d));
}

std::string writeCompact(const Value& v) {
    std::string out;
    {
        Out o(out);
        putValue<false>(o, v);
    }
    return out;
}

std::string writeIndented(const Value& v) {
    std::string out;
    {
        Out o(out);
        putValue<true>(o, v);
    }
    return out;
}

void writeIndented(const Value& v, std::string& out, const TextSink& sink, size_t chunk) {
    Out o(out, &sink, chunk);
    putValue<true>(o, v);
}

void writeCompact(const Value& v, std::string& out, const TextSink& sink, size_t chunk) {
    Out o(out, &sink, chunk);
    putValue<false>(o, v);
}

void writeCompactMinimal(const Value& v, std::string& out, const TextSink& sink, size_t chunk) {
    Out o(out, &sink, chunk);
    putValue<false, true>(o, v);
}

}  // namespace qm
