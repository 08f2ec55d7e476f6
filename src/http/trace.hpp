#pragma once
// The exchange trace that QUILLMAST_DEBUG turns on: lines beginning with
// "debug: " on standard error (of the Output the transport was made with),
// written as each step happens. Every text in them is escaped like server
// text, credentials in headers are shown as "<redacted>", and the API key is
// removed from every line in every form it can take (raw, percent-encoded,
// escaped), wherever it stands: a header, a URL's userinfo or query, a
// redirect target, a reply header.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/output.hpp"
#include "http/transport.hpp"

namespace qm::http {

class Trace {
public:
    using Sink = std::function<void(std::string_view line)>;

    // Whether QUILLMAST_DEBUG asks for a trace: set to anything but "" or "0".
    static bool wanted(const Getenv& getenv);
    // The trace of one exchange, written to `output`'s standard error, or off.
    static Trace forExchange(const HttpRequest& request, const Getenv& getenv, Output& output);

    Trace() = default;  // off: writes nothing
    // On: each line goes to `sink` (with its line feed), with `secret`
    // removed from it.
    Trace(Sink sink, std::string_view secret);

    bool on() const { return static_cast<bool>(sink_); }
    // Writes "debug: " and `text` made safe; does nothing when off.
    void line(std::string_view text) const;

private:
    std::string clean(std::string_view text) const;

    Sink sink_;
    std::vector<std::string> forms_;  // the secret as it may appear, longest first
};

// One header line ("Name: value", no line end) as the trace shows it: the
// value of Authorization and Proxy-Authorization hidden behind its scheme
// word ("Bearer <redacted>").
std::string redactHeader(std::string_view line);

// A URL as the trace shows it: a password in its userinfo hidden.
std::string redactUrl(std::string_view url);

}  // namespace qm::http
