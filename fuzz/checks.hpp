#pragma once
// What every fuzz target shares: a check that stops the run with a readable
// message (libFuzzer then keeps the input as a crash), and the text
// properties the program promises for whatever it writes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <utf8proc.h>

namespace qmfuzz {

[[noreturn]] inline void checkFailed(const char* what, const char* file, int line, std::string_view detail) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    if (!detail.empty()) {
        std::string shown;
        for (unsigned char c : detail.substr(0, 2000)) {
            if (c >= 0x20 && c < 0x7f && c != '\\') {
                shown += static_cast<char>(c);
            } else {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                shown += buf;
            }
        }
        std::fprintf(stderr, "  detail: %s\n", shown.c_str());
    }
    std::abort();
}

#define QM_CHECK(cond, detail)                                                   \
    do {                                                                         \
        if (!(cond)) ::qmfuzz::checkFailed(#cond, __FILE__, __LINE__, (detail)); \
    } while (0)

// QM_FUZZ_LAX set and not empty: the target leaves out the checks its own
// comment names, to look past a known finding for others.
inline bool lax() {
    const char* value = std::getenv("QM_FUZZ_LAX");
    return value && *value;
}

// Well-formed UTF-8 (no surrogates, no overlong forms), judged by utf8proc
// rather than by the program's own decoder.
inline bool validUtf8(std::string_view s) {
    auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
    while (left > 0) {
        utf8proc_int32_t cp;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0 || cp < 0) return false;
        p += n;
        left -= n;
    }
    return true;
}

// The code points of valid UTF-8 text.
inline std::vector<int32_t> codePoints(std::string_view s) {
    std::vector<int32_t> out;
    auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
    while (left > 0) {
        utf8proc_int32_t cp;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) break;
        out.push_back(cp);
        p += n;
        left -= n;
    }
    return out;
}

inline bool isControl(int32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

// Whether a bidirectional control starts at s[i]: U+202A..U+202E are
// E2 80 AA..AE, U+2066..U+2069 are E2 81 A6..A9.
inline bool isBidiControlAt(std::string_view s, size_t i) {
    if (i + 2 >= s.size() || static_cast<unsigned char>(s[i]) != 0xe2) return false;
    auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
    return (b1 == 0x80 && b2 >= 0xaa && b2 <= 0xae) || (b1 == 0x81 && b2 >= 0xa6 && b2 <= 0xa9);
}

// Where text bound for a terminal holds a control character it must not:
// any C0 control but tab and line feed (a carriage return only right before
// a line feed), DEL, a C1 control or a bidirectional control; with
// `keepColours`, the SGR sequences ESC [ digits/';'/':' m are allowed; with
// `c0Only`, DEL, C1 and bidirectional controls are too. npos when clean.
inline size_t rawControlAt(std::string_view s, bool keepColours = false, bool c0Only = false) {
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '\t' || c == '\n') continue;
        if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
        if (c == 0x1b && keepColours && i + 1 < s.size() && s[i + 1] == '[') {
            size_t j = i + 2;
            while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';' || s[j] == ':')) ++j;
            if (j < s.size() && s[j] == 'm') {
                i = j;
                continue;
            }
        }
        if (c < 0x20) return i;
        if (c0Only) continue;
        if (c == 0x7f) return i;
        // C1 controls are U+0080..U+009F, encoded C2 80..C2 9F.
        if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
            return i;
        }
        if (isBidiControlAt(s, i)) return i;
    }
    return std::string_view::npos;
}

// Lines of `data`; a last line without a line feed counts too.
inline std::vector<std::string_view> splitLines(std::string_view data) {
    std::vector<std::string_view> lines;
    while (!data.empty()) {
        size_t nl = data.find('\n');
        lines.push_back(data.substr(0, nl));
        if (nl == std::string_view::npos) break;
        data.remove_prefix(nl + 1);
    }
    return lines;
}

// A private directory for the run, on tmpfs when there is one (the
// configuration write syncs to disk), removed when the fuzzer exits.
inline const std::string& scratchDir() {
    // Kept alive on purpose: the exit handler below runs after static
    // objects are destroyed.
    static const std::string* dir = [] {
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path().string();
        auto* made = new std::string(base + "/qm-fuzz-XXXXXX");
        if (!mkdtemp(made->data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(*dir, ec);
        });
        return made;
    }();
    return *dir;
}

// The segments of a URL path, split at "/".
inline std::vector<std::string_view> splitSegments(std::string_view path) {
    std::vector<std::string_view> out;
    while (true) {
        size_t slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        path.remove_prefix(slash + 1);
    }
}

}  // namespace qmfuzz
