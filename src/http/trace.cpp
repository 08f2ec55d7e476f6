/*
 * Writes the debug lines of an HTTP exchange with the credentials taken out. The key is picked
 * from the request's headers once, and the constructor works out the spellings it may appear in.
 * Each line is searched for those spellings before and after it is escaped, then goes to the sink.
 * The two free functions at the end need no known key: they find a credential by its place in a
 * header or URL.
 */
#include "http/trace.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "http/rules.hpp"

namespace qm::http {
namespace {

constexpr std::string_view kRedacted = "<redacted>";

bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// The hex digits of percent escapes in lower case ("%2F" → "%2f").
std::string lowerEscapes(std::string s) {
    // The bound keeps both digits inside the string: a "%" among the last two bytes is left alone.
    for (size_t i = 0; i + 2 < s.size(); ++i) {
        if (s[i] != '%') continue;
        for (size_t j = i + 1; j <= i + 2; ++j) {
            if (s[j] >= 'A' && s[j] <= 'F') s[j] = static_cast<char>(s[j] - 'A' + 'a');
        }
    }
    return s;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
    // An empty text is found at each position, so the loop would insert without end.
    if (what.empty()) return;
    // The search resumes behind the replacement, so a marker that contains the searched text is
    // not replaced over and over.
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size()) {
        text.replace(at, what.size(), with);
    }
}

}  // namespace

bool Trace::wanted(const Getenv& getenv) {
    std::string v = getenv("QUILLMAST_DEBUG");
    return !v.empty() && v != "0";
}

Trace Trace::forExchange(const HttpRequest& request, const Getenv& getenv, Output& output) {
    if (!wanted(getenv)) return {};
    // The key is what follows the scheme word of the Authorization value.
    std::string secret;
    for (const auto& [name, value] : request.headers) {
        if (!equalsIgnoringAsciiCase(name, "Authorization")) continue;
        auto sp = value.find(' ');
        secret = sp == std::string::npos ? value : value.substr(sp + 1);
    }
    return Trace([to = OutputStream::err(output)](std::string_view text) { to.write(text); }, secret);
}

Trace::Trace(Sink sink, std::string_view secret) : sink_(std::move(sink)) {
    if (secret.empty()) return;
    const std::string encoded = percentEncode(secret, [](unsigned char c) { return !isUnreserved(c); });
    const std::string wire = escapeForWire(secret);
    for (std::string form : {std::string(secret), visible(secret), encoded, lowerEscapes(encoded), wire,
                             lowerEscapes(wire), quote(secret).substr(1, quote(secret).size() - 2)}) {
        if (std::find(forms_.begin(), forms_.end(), form) == forms_.end()) forms_.push_back(std::move(form));
    }
    // A form can contain a shorter one; replacing the shorter first would leave the rest of the
    // longer in the line.
    std::sort(forms_.begin(), forms_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

std::string Trace::clean(std::string_view text) const {
    std::string raw(text);
    // This pass sees the secret before escaping can change its bytes; the one below catches a form
    // that only escaping brings out.
    for (const auto& f : forms_) replaceAll(raw, f, kRedacted);
    // Escaped like server text; a line feed or carriage return, which that
    // escaping keeps at a line's end, is escaped too, so that every line of
    // the trace begins with "debug: ".
    std::string out;
    for (char c : visible(raw)) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    for (const auto& f : forms_) replaceAll(out, f, kRedacted);
    return out;
}

void Trace::line(std::string_view text) const {
    if (!sink_) return;
    // The line feed is added after cleaning, which would escape it.
    sink_("debug: " + clean(text) + "\n");
}

std::string redactHeader(std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::string(line);
    std::string_view name = line.substr(0, colon);
    if (!equalsIgnoringAsciiCase(name, "Authorization") && !equalsIgnoringAsciiCase(name, "Proxy-Authorization")) {
        return std::string(line);
    }
    const std::string_view value = trimOws(line.substr(colon + 1));
    // Without a space the whole value counts as scheme, so the size test below drops it and
    // nothing of it is shown.
    std::string_view scheme = value.substr(0, value.find(' '));
    std::string out = std::string(name) + ": ";
    if (scheme.size() < value.size()) out += std::string(scheme) + " ";
    return out + std::string(kRedacted);
}

std::string redactUrl(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    size_t start = scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string_view userinfo = authority.substr(0, at);
    auto colon = userinfo.find(':');
    if (colon == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(userinfo.substr(0, colon)) + ":" + std::string(kRedacted) +
           std::string(url.substr(start + at));
}

}  // namespace qm::http
