/*
 * Cuts a path at "/" and a query at "&" while the text is still encoded, and only then passes each
 * piece to the one decoder.
 */
#include "sandbox/http/target.hpp"

#include "base/text.hpp"

namespace sandbox::http {

std::string percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the text: for "%4" the size is 2, so 0 + 2 < 2 fails and the
        // "%" is copied as it stands.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = qm::hexValue(s[i + 1]), lo = qm::hexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

std::vector<std::string> pathSegments(std::string_view path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        // After a final slash, start equals path.size(), where substr still yields an empty last
        // segment; an empty path gives one empty segment.
        size_t slash = path.find('/', start);
        out.push_back(percentDecode(
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
    size_t start = 0;
    while (start <= query.size()) {
        size_t amp = query.find('&', start);
        std::string_view pair = query.substr(start,
                                             amp == std::string_view::npos ? std::string_view::npos : amp - start);
        size_t eq = pair.find('=');
        // Without "=", eq is npos and substr takes the whole pair as the name.
        if (percentDecode(pair.substr(0, eq)) == name) {
            return eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return std::nullopt;
}

}  // namespace sandbox::http
