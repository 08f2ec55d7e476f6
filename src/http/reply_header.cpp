/*
 * Parses header lines into ReplyHeader fields as they arrive, and splits a Content-Encoding list
 * into its codings. A status line clears what the earlier reply left, the field lines after it
 * fill the framing again, and an empty line marks a final reply as done.
 */
#include "http/reply_header.hpp"

#include <charconv>
#include <cstdlib>

#include "base/text.hpp"
#include "http/transport.hpp"

namespace qm::http {

std::vector<std::string> codings(std::string_view list) {
    std::vector<std::string> out;
    for (std::string_view c : split(list, ',')) {
        std::string name = asciiLower(trimOws(c));
        // Empty items and "identity" change nothing in the body, so "GZIP, identity," gives just
        // "gzip".
        if (!name.empty() && name != "identity") out.push_back(std::move(name));
    }
    return out;
}

bool ReplyHeader::line(std::string_view line) {
    // A field's value: after the name and colon, without the line end and
    // the optional white space around it.
    auto value = [&line](size_t nameLength) {
        // `nameLength` counts the colon too, so it must equal the length of the literal given to
        // `named`: 15 for "content-length:".
        std::string_view v = line.substr(nameLength);
        if (v.ends_with('\n')) v.remove_suffix(1);
        if (v.ends_with('\r')) v.remove_suffix(1);
        return trimOws(v);
    };
    auto named = [&line](std::string_view name) {
        return line.size() > name.size() && equalsIgnoringAsciiCase(line.substr(0, name.size()), name);
    };
    if (line.starts_with("HTTP/")) {
        auto sp = line.find(' ');
        // "HTTP/1.1 200 OK" gives 200; a status line without a space gives 0.
        lastStatus = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
        bytes = 0;
        contentLength.reset();
        contentEncoding.clear();
        retryAfter.clear();
    } else if ((line == "\r\n" || line == "\n") && (lastStatus < 100 || lastStatus >= 200)) {
        done = true;
    } else if (named("content-length:")) {
        size_t length = 0;
        std::string_view v = value(15);
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
        // A value that is not a number or overflows size_t leaves the length as it was.
        if (ec == std::errc() && end != v.data()) contentLength = length;
    } else if (named("retry-after:")) {
        retryAfter = std::string(value(12).substr(0, 64));
    } else if (named("content-encoding:")) {
        // Checked before appending, so repeated fields stop adding once the joined list reaches
        // 4096 bytes.
        if (contentEncoding.size() < 4096) {
            if (!contentEncoding.empty()) contentEncoding += ',';
            contentEncoding += value(17);
        }
    }
    bytes += line.size();
    if (bytes > kMaxReplyHeaderBytes) {
        tooLarge = true;
        return false;
    }
    return true;
}

}  // namespace qm::http
