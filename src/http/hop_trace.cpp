/*
 * Turns the events of one request into trace lines. TLS details are picked out of libcurl's text
 * messages as they arrive and held until the connection is printed, so those messages must be fed
 * in first. Header blocks and the closing summary are printed straight away.
 */
#include "http/hop_trace.hpp"

#include <cstdio>

#include "base/text.hpp"

namespace qm::http {

void HopTrace::note(std::string_view text) {
    constexpr std::string_view using_ = "SSL connection using ";
    // "SSL connection using TLSv1.3 / ..." stores "TLSv1.3": the value ends at the first space or
    // line break.
    if (auto at = text.find(using_); at != std::string_view::npos) {
        std::string_view v = text.substr(at + using_.size());
        tlsVersion_ = std::string(v.substr(0, v.find_first_of(" \r\n")));
    } else if (text.starts_with("ALPN") && text.find("server accepted") != std::string_view::npos) {
        std::string_view v = text.substr(0, text.find_first_of("\r\n"));
        // Keeps the last word of the line, so "ALPN: server accepted h2" gives "h2".
        alpn_ = std::string(v.substr(v.rfind(' ') + 1));
    }
}

// A CONNECT block goes to the proxy before TLS with the target starts, so the connection line
// waits for the next request block; once shown, it is not repeated.
bool HopTrace::wantsConnection(std::string_view block) const {
    return !connectionShown_ && !block.starts_with("CONNECT ");
}

void HopTrace::connection(const Peer& peer) {
    connectionShown_ = true;
    std::string where = peer.ip.value_or("?") + " port " + std::to_string(peer.port);
    trace_.line(std::string("connection: ") + (peer.fresh ? "new" : "reused") + ", peer " + where +
                (proxied_ ? " (the proxy)" : ""));
    // A reused connection made no handshake during this request, so there is nothing to report.
    if (!https_ || !peer.fresh) return;
    trace_.line("TLS: " + (tlsVersion_.empty() ? std::string("version not reported") : tlsVersion_) +
                ", application protocol " + (alpn_.empty() ? std::string("not negotiated (http/1.1)") : alpn_));
    if (!peer.certificate) return;
    std::string subject, issuer, expiry;
    for (std::string_view item : *peer.certificate) {
        auto take = [&item](std::string_view key, std::string& into) {
            if (item.starts_with(key)) into = std::string(item.substr(key.size()));
        };
        take("Subject:", subject);
        take("Issuer:", issuer);
        take("Expire date:", expiry);
    }
    trace_.line("certificate: subject " + quote(subject) + ", issuer " + quote(issuer) + ", expires " + expiry);
}

void HopTrace::headers(std::string_view direction, std::string_view block) const {
    for (std::string_view l : split(block, '\n')) {
        // Splitting at '\n' leaves the '\r' on each line; the blank line that ends a block becomes
        // empty and is dropped.
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (!l.empty()) trace_.line(std::string(direction) + redactHeader(l));
    }
}

// Times come in microseconds, so 1500 prints as "1.5 ms". Each counts from the start of the
// request, not from the previous step.
void HopTrace::reply(long status, size_t decoded, const ReplyTimes& t) const {
    auto ms = [](int64_t us) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f ms", static_cast<double>(us) / 1000.0);
        return std::string(buf);
    };
    trace_.line("reply: status " + std::to_string(status) + ", body " + std::to_string(t.wireBytes) +
                " bytes on the wire, " + std::to_string(decoded) + " decoded");
    trace_.line("time from the start: name lookup " + ms(t.lookup) + ", connect " + ms(t.connect) + ", TLS " +
                (t.tls > 0 ? ms(t.tls) : std::string("none")) + ", first byte " + ms(t.firstByte) + ", total " +
                ms(t.total));
}

}  // namespace qm::http
