/*
 * Text helpers over byte strings: UTF-8 decoding, trimming, number and hex conversion, splitting,
 * and forms of foreign text that are fit to show. The walks over code points share decodeUtf8,
 * which reports invalid input as a negative value and tells the caller how far to advance. quote()
 * and makeVisible() both hand what they do not copy to appendEscaped(), but differ in what they
 * let through. For log lines makeVisible() also keeps colour sequences and feeds them to an
 * SgrState, from which visibleLogLine() decides whether a reset is needed.
 */
#include "base/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <bitset>
#include <vector>

#include "base/utf8.hpp"

namespace qm {

// Empty input gives -1 with len 1, although there is no byte to skip: a caller has to test for
// empty before it removes len bytes.
int32_t decodeUtf8(std::string_view s, size_t& len) {
    len = 1;
    if (s.empty()) return -1;
    return utf8At(s.data(), s.data() + s.size(), len);
}

void appendUtf8(std::string& out, uint32_t cp) {
    char buf[kMaxUtf8Bytes];
    out.append(buf, putUtf8(buf, cp));
}

// Covers more than ASCII, such as the no-break space U+00A0 and the line separator U+2028. A
// negative cp, the mark of invalid input, reaches the default and is not white space.
bool isWhiteSpace(int32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trimSpace(std::string_view s) {
    // Leading side: decode forwards.
    while (!s.empty()) {
        size_t len;
        int32_t cp = decodeUtf8(s, len);
        if (cp < 0 || !isWhiteSpace(cp)) break;
        s.remove_prefix(len);
    }
    // Trailing side: find the start of the last sequence (at most 4 bytes back).
    while (!s.empty()) {
        size_t start = s.size() - 1;
        // Steps back over continuation bytes (10xxxxxx) to a lead byte. For "a" followed by E2 80
        // 83 (U+2003), start goes from 3 to 1, the decoded length is 3, and "a" remains.
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
            --start;
        }
        size_t len;
        int32_t cp = decodeUtf8(s.substr(start), len);
        // The sequence has to reach exactly to the end. In a space followed by a stray 80 byte,
        // the walk back lands on the space, but 0 + 1 is not 2, so nothing is trimmed.
        if (cp < 0 || start + len != s.size() || !isWhiteSpace(cp)) break;
        s.remove_suffix(len);
    }
    return s;
}

// Narrower than trimSpace(): only space and tab go, so line ends and Unicode spaces stay part of
// the value.
std::string_view trimOws(std::string_view s) {
    auto ows = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && ows(s.front())) s.remove_prefix(1);
    while (!s.empty() && ows(s.back())) s.remove_suffix(1);
    return s;
}

// The embeddings and overrides, then the isolates. They can make text display in another order
// than it is stored, so isControl() counts them as controls.
bool isBidiControl(int32_t cp) { return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069); }

namespace {

// Unicode categories L, M, N, P, S and the ASCII space. Format characters
// (Cf), the bidirectional controls among them, are not printable.
bool isPrintable(int32_t cp) {
    if (cp == ' ') return true;
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
        case UTF8PROC_CATEGORY_PC:
        case UTF8PROC_CATEGORY_PD:
        case UTF8PROC_CATEGORY_PS:
        case UTF8PROC_CATEGORY_PE:
        case UTF8PROC_CATEGORY_PI:
        case UTF8PROC_CATEGORY_PF:
        case UTF8PROC_CATEGORY_PO:
        case UTF8PROC_CATEGORY_SM:
        case UTF8PROC_CATEGORY_SC:
        case UTF8PROC_CATEGORY_SK:
        case UTF8PROC_CATEGORY_SO: return true;
        default: return false;
    }
}

// The %q escape of one code point that is not printable (or of an invalid
// byte, cp < 0).
void appendEscaped(std::string& out, int32_t cp, unsigned char byte) {
    if (cp < 0) {
        out += "\\x";
        appendHex(out, byte, 2);
        return;
    }
    switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
            if (cp < 0x20 || cp == 0x7F) {
                out += "\\x";
                appendHex(out, static_cast<uint32_t>(cp), 2);
            } else if (cp < 0x10000) {
                out += "\\u";
                appendHex(out, static_cast<uint32_t>(cp), 4);
            } else {
                out += "\\U";
                appendHex(out, static_cast<uint32_t>(cp), 8);
            }
    }
}

// What a terminal must never receive raw from a server.
bool isControl(int32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || isBidiControl(cp); }

// Length of an SGR sequence (ESC [ parameters m) at the start of `s`, or 0.
size_t sgrLength(std::string_view s) {
    // The shortest sequence is ESC [ m, three bytes.
    if (s.size() < 3 || s[0] != '\x1b' || s[1] != '[') return 0;
    for (size_t i = 2; i < s.size(); ++i) {
        char c = s[i];
        if (c == 'm') return i + 1;
        // Any other byte means a different control sequence, such as ESC [ 2 K, which must not
        // pass as colour: with 0 returned, makeVisible() escapes its ESC.
        if (!((c >= '0' && c <= '9') || c == ';' || c == ':')) return 0;
    }
    // No closing m was found, so a cut-off sequence is not kept either.
    return 0;
}

// Follows the attributes that a line's SGR sequences leave set, so that a
// line can end with them back at their defaults. Each attribute group has
// its own "off" code; codes we do not know count as set until a full reset.
class SgrState {
public:
    // `params` is what stands between "ESC [" and "m".
    void apply(std::string_view params) {
        // split() gives one empty field for empty params, and an empty field counts as 0 below, so
        // ESC [ m is a full reset.
        std::vector<std::string_view> p = split(params, ';');
        for (size_t i = 0; i < p.size(); ++i) {
            if (p[i].find(':') != std::string_view::npos) {
                // A colon form (38:2::r:g:b, 4:3) is one parameter; 4:0 is
                // "no underline".
                int code = leadingNumber(p[i]);
                if (code == 4 && leadingNumber(p[i].substr(p[i].find(':') + 1)) == 0) code = 24;
                setFromCode(code, true);
                continue;
            }
            int code = p[i].empty() ? 0 : leadingNumber(p[i]);
            if (code == 38 || code == 48 || code == 58) {
                // 38;5;n and 38;2;r;g;b: the numbers after it are its own.
                if (i + 1 < p.size()) {
                    int form = leadingNumber(p[i + 1]);
                    // Skips the colour's own numbers so they are not taken for attributes. In
                    // 38;5;1;4 the index moves from 0 to 2 and the loop goes on at 4, underline;
                    // without the skip, 5 would set blink and 1 intensity. A list cut short just
                    // ends the loop.
                    i += form == 5 ? 2 : form == 2 ? 4 : 1;
                }
                setFromCode(code, true);
                continue;
            }
            setFromCode(code, false);
        }
    }
    bool isDefault() const { return set_.none(); }

private:
    // Each value is a bit index in set_, and kGroups is the size of that set, so it has to stay
    // last.
    enum Group {
        intensity,
        italic,
        underline,
        blink,
        inverse,
        conceal,
        strike,
        fg,
        bg,
        ulColour,
        font,
        frame,
        overline,
        ideogram,
        script,
        unknown,
        kGroups
    };

    // Yields 0 when no digit leads. The bound stops the loop before n can overflow: the largest
    // result is 1000009.
    static int leadingNumber(std::string_view v) {
        int n = 0;
        for (char c : v) {
            if (c < '0' || c > '9' || n > 100000) break;
            n = n * 10 + (c - '0');
        }
        return n;
    }

    // `colon`: the code came in a colon form, whose own numbers follow it.
    void setFromCode(int code, bool colon) {
        auto on = [this](Group g) { set_.set(g); };
        auto off = [this](Group g) { set_.reset(g); };
        // A colon form that starts with 0 is not taken as a reset; it ends up as unknown, which
        // errs towards resetting at the end of the line.
        if (code == 0 && !colon) {
            set_.reset();
            return;
        }
        switch (code) {
            // Codes 1 and 2 share one bit because the single code 22 ends both; the other pairs
            // below are grouped for the same reason.
            case 1:
            case 2: return on(intensity);
            case 22: return off(intensity);
            case 3: return on(italic);
            case 23: return off(italic);
            case 4:
            case 21: return on(underline);
            case 24: return off(underline);
            case 5:
            case 6: return on(blink);
            case 25: return off(blink);
            case 7: return on(inverse);
            case 27: return off(inverse);
            case 8: return on(conceal);
            case 28: return off(conceal);
            case 9: return on(strike);
            case 29: return off(strike);
            case 39: return off(fg);
            case 49: return off(bg);
            case 58: return on(ulColour);
            case 59: return off(ulColour);
            case 10: return off(font);
            case 26: return on(frame);  // proportional spacing, cleared by 50
            case 50: return off(frame);
            case 51:
            case 52: return on(frame);
            case 54: return off(frame);
            case 53: return on(overline);
            case 55: return off(overline);
            case 65: return off(ideogram);
            case 73:
            case 74: return on(script);
            case 75: return off(script);
            default: break;
        }
        // The ranges come after the switch, which has already dealt with the off codes and the
        // single codes.
        if ((code >= 30 && code <= 38) || (code >= 90 && code <= 97)) return on(fg);
        if ((code >= 40 && code <= 48) || (code >= 100 && code <= 107)) return on(bg);
        if (code >= 11 && code <= 20) return on(font);
        if (code >= 60 && code <= 64) return on(ideogram);
        // No off code clears this bit, only a full reset does. A harmless code counted here costs
        // one extra reset sequence; one ignored could leak into later output.
        on(unknown);
    }

    std::bitset<kGroups> set_;
};

// A backslash in the input is copied as it is, so unlike quote() the result cannot be turned back
// into the original bytes. `sgr` may be null, and is used only with keepSgr.
std::string makeVisible(std::string_view s, bool keepSgr, SgrState* sgr = nullptr) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        if (keepSgr) {
            if (size_t n = sgrLength(s)) {
                out.append(s.substr(0, n));
                // Cuts off ESC, [ and m: for ESC [31m, n is 5 and the params are the two bytes
                // "31".
                if (sgr) sgr->apply(s.substr(2, n - 3));
                s.remove_prefix(n);
                continue;
            }
        }
        size_t len;
        int32_t cp = decodeUtf8(s, len);
        // A carriage return is kept only directly before a line feed. Alone it would send the
        // cursor back and let later text overwrite what was shown, so "a\rb" gets a visible \r.
        bool keep = cp >= 0 &&
                    (!isControl(cp) || cp == '\t' || cp == '\n' || (cp == '\r' && s.size() > 1 && s[1] == '\n'));
        if (keep) out.append(s.substr(0, len));
        else appendEscaped(out, cp, static_cast<unsigned char>(s[0]));
        s.remove_prefix(len);
    }
    return out;
}

}  // namespace

// Writes exactly `digits` digits, highest first, with leading zeros; higher bits of v are dropped.
// `digits` must not exceed 8, since a shift by 32 or more is undefined for a 32-bit value.
void appendHex(std::string& out, uint32_t v, int digits, bool upper) {
    const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i) out += hex[(v >> (4 * i)) & 0xF];
}

std::string hexBytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) appendHex(out, c, 2);
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<uint64_t> parseDecimal(std::string_view s, size_t maxDigits) {
    // Nineteen nines still fit in 64 bits, so the loop needs no overflow check. Twenty digits are
    // refused whatever their value, and leading zeros count towards the limit.
    if (s.empty() || s.size() > std::min<size_t>(maxDigits, 19)) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

std::optional<uint64_t> parseHex(std::string_view s, size_t maxDigits) {
    // Sixteen hex digits are exactly 64 bits, so the multiplication cannot overflow.
    if (s.empty() || s.size() > std::min<size_t>(maxDigits, 16)) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        int d = hexValue(c);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<uint64_t>(d);
    }
    return v;
}

// `width` is a minimum, filled with zeros: 7 with width 3 gives 007, and a longer number is
// written whole. The largest 64-bit value has 20 digits, which is the size of the buffer.
void appendDecimal(std::string& out, uint64_t v, int width) {
    char digits[20];
    int n = 0;
    // The body runs once even for 0, so zero is written as a digit.
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int i = n; i < width; ++i) out += '0';
    while (n > 0) out += digits[--n];
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The sizes are compared first because std::equal reads as many bytes from b as a has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Returns one field more than there are delimiters, empty ones included: "a::b" gives "a", "" and
// "b", and empty input gives one empty field. The fields are views into the caller's text and must
// not outlive it.
std::vector<std::string_view> split(std::string_view s, char delim) {
    std::vector<std::string_view> fields;
    for (;;) {
        size_t at = s.find(delim);
        fields.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return fields;
        s.remove_prefix(at + 1);
    }
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    while (!s.empty()) {
        size_t len;
        int32_t cp = decodeUtf8(s, len);
        if (cp == '"' || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp >= 0 && isPrintable(cp)) {
            out.append(s.substr(0, len));
        } else {
            appendEscaped(out, cp, static_cast<unsigned char>(s[0]));
        }
        s.remove_prefix(len);
    }
    out += '"';
    return out;
}

std::string visible(std::string_view s) { return makeVisible(s, false); }

std::string visibleLogLine(std::string_view s) {
    SgrState sgr;
    std::string out = makeVisible(s, true, &sgr);
    if (sgr.isDefault()) return out;
    // Attributes left set would colour (or hide) everything that follows,
    // the user's prompt included: reset them before the line ends.
    size_t end = out.size();
    if (end > 0 && out[end - 1] == '\n') --end;
    // Steps before the carriage return only if a line feed was taken off first, so that a closing
    // CR LF stays together. Red text ending in CR LF becomes text, reset, CR LF.
    if (end > 0 && out[end - 1] == '\r' && end < out.size()) --end;
    out.insert(end, "\x1b[0m");
    return out;
}

// The width counts code points, not terminal columns, so a combining mark or a double-width
// character counts as one. Longer text is returned uncut.
std::string padRight(std::string_view s, size_t width) {
    size_t count = 0;
    for (std::string_view rest = s; !rest.empty(); ++count) {
        size_t len;
        decodeUtf8(rest, len);
        rest.remove_prefix(len);
    }
    std::string out(s);
    if (count < width) out.append(width - count, ' ');
    return out;
}

std::string concat(std::initializer_list<std::string_view> pieces) {
    size_t size = 0;
    for (std::string_view p : pieces) size += p.size();
    std::string out;
    out.reserve(size);
    for (std::string_view p : pieces) out.append(p);
    return out;
}

}  // namespace qm
