// The text tools: "%q" quoting, "%-Ns" padding, white-space trimming, server
// text made visible and the UTF-8 decoder under them, on any bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "checks.hpp"

namespace {

// The White_Space property, written out here so that trimming is checked
// against the Unicode list rather than against itself.
bool isUnicodeWhiteSpace(int32_t cp) {
    return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
           cp == 0x3000;
}

// Printable in a quoted text: the ASCII space, and letters, marks,
// numbers, punctuation and symbols, read from the first letter of the
// category's name rather than from the quoting's own list.
bool isPrintable(int32_t cp) {
    if (cp == ' ') return true;
    const char* category = utf8proc_category_string(cp);
    return category[0] != '\0' && std::strchr("LMNPS", category[0]) != nullptr;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a quoted literal back into the bytes it stands for; a form the
// quoting never writes fails the check.
std::string unquote(std::string_view q) {
    QM_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"', q);
    std::string out;
    for (size_t i = 1; i + 1 < q.size(); ++i) {
        char c = q[i];
        QM_CHECK(c != '"', q);
        if (c != '\\') {
            out += c;
            continue;
        }
        QM_CHECK(i + 2 < q.size(), q);
        char e = q[++i];
        size_t digits = 0;
        switch (e) {
            case '"':
            case '\\': out += e; continue;
            case 'a': out += '\a'; continue;
            case 'b': out += '\b'; continue;
            case 'f': out += '\f'; continue;
            case 'n': out += '\n'; continue;
            case 'r': out += '\r'; continue;
            case 't': out += '\t'; continue;
            case 'v': out += '\v'; continue;
            case 'x': digits = 2; break;
            case 'u': digits = 4; break;
            case 'U': digits = 8; break;
            default: QM_CHECK(false, q);
        }
        QM_CHECK(i + digits + 1 < q.size(), q);
        uint32_t v = 0;
        for (size_t k = 1; k <= digits; ++k) {
            int h = hexValue(q[i + k]);
            QM_CHECK(h >= 0, q);
            v = v << 4 | static_cast<uint32_t>(h);
        }
        i += digits;
        if (e == 'x') {
            out += static_cast<char>(v);
        } else {
            QM_CHECK(v <= 0x10ffff && !(v >= 0xd800 && v <= 0xdfff), q);
            qm::appendUtf8(out, v);
        }
    }
    return out;
}

void checkQuote(std::string_view s) {
    const std::string q = qm::quote(s);
    QM_CHECK(qmfuzz::validUtf8(q), q);
    for (int32_t cp : qmfuzz::codePoints(q)) QM_CHECK(isPrintable(cp), q);
    QM_CHECK(unquote(q) == s, q);
}

// Counts code points the way the program does: an invalid byte is one unit.
size_t units(std::string_view s) {
    size_t n = 0;
    for (size_t len; !s.empty(); s.remove_prefix(len), ++n) qm::decodeUtf8(s, len);
    return n;
}

void checkPad(std::string_view s, size_t width) {
    const std::string p = qm::padRight(s, width);
    QM_CHECK(p.starts_with(s), p);  // never truncates
    QM_CHECK(p.find_first_not_of(' ', s.size()) == std::string::npos, p);
    QM_CHECK(units(p) == std::max(units(s), width), p);
}

// Trimming removes whole white-space characters from both ends and nothing
// else.
void checkTrim(std::string_view s) {
    const std::string_view t = qm::trimSpace(s);
    QM_CHECK(t.data() >= s.data() && t.data() + t.size() <= s.data() + s.size(), s);
    auto allSpace = [](std::string_view part) {
        for (int32_t cp : qmfuzz::codePoints(part))
            if (!isUnicodeWhiteSpace(cp)) return false;
        return qmfuzz::validUtf8(part);
    };
    const size_t head = static_cast<size_t>(t.data() - s.data());
    QM_CHECK(allSpace(s.substr(0, head)), s);
    QM_CHECK(allSpace(s.substr(head + t.size())), s);
    if (t.empty()) return;
    size_t len;
    QM_CHECK(!isUnicodeWhiteSpace(qm::decodeUtf8(t, len)), s);
    // The last unit: step back over continuation bytes to a decodable start.
    for (size_t back = 1; back <= 4 && back <= t.size(); ++back) {
        std::string_view tail = t.substr(t.size() - back);
        int32_t cp = qm::decodeUtf8(tail, len);
        if (cp >= 0 && len == back) {
            QM_CHECK(!isUnicodeWhiteSpace(cp), s);
            break;
        }
    }
}

// The decoder agrees with utf8proc on what is well-formed, and encoding a
// decoded code point gives its bytes back.
void checkDecode(std::string_view s) {
    while (!s.empty()) {
        size_t len = 0;
        int32_t cp = qm::decodeUtf8(s, len);
        utf8proc_int32_t ref;
        utf8proc_ssize_t refLen = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                                   static_cast<utf8proc_ssize_t>(s.size()), &ref);
        if (cp < 0) {
            QM_CHECK(len == 1 && (refLen <= 0 || ref < 0), s);
        } else {
            QM_CHECK(refLen > 0 && cp == ref && len == static_cast<size_t>(refLen), s);
            std::string again;
            qm::appendUtf8(again, static_cast<uint32_t>(cp));
            QM_CHECK(again == s.substr(0, len), s);
        }
        s.remove_prefix(len);
    }
}

// Server text made safe for the terminal: no raw control is left (log lines
// keep their colour sequences and nothing else), the result is valid UTF-8,
// a second pass changes nothing, and clean text is left as it is.
void checkVisible(std::string_view s) {
    const std::string v = qm::visible(s);
    QM_CHECK(qmfuzz::rawControlAt(v) == std::string::npos && qmfuzz::validUtf8(v), v);
    QM_CHECK(qm::visible(v) == v, v);
    if (qmfuzz::rawControlAt(s) == std::string::npos && qmfuzz::validUtf8(s)) QM_CHECK(v == s, v);
    const std::string line = qm::visibleLogLine(s);
    QM_CHECK(qmfuzz::rawControlAt(line, true) == std::string::npos && qmfuzz::validUtf8(line), line);
    // It ends with the attributes at their defaults, so a second pass adds
    // no further reset.
    QM_CHECK(qm::visibleLogLine(line) == line, line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t width = data[0] % 40;
    const std::string_view s(reinterpret_cast<const char*>(data + 1), size - 1);
    checkDecode(s);
    checkQuote(s);
    checkPad(s, width);
    checkTrim(s);
    checkVisible(s);
    return 0;
}
