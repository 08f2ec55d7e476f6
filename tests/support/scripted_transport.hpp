#pragma once
// Test doubles for the client's seams: a transport that answers scripted
// replies in order and records every request, a sleep that only records,
// and an output that keeps what a command writes.
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "base/output.hpp"
#include "commands/context.hpp"
#include "http/transport.hpp"

namespace qmunit {

class ScriptedTransport : public qm::Transport {
public:
    // Queues the reply for the next request.
    ScriptedTransport& reply(long status, std::string body) {
        replies_.push_back(qm::HttpReply{status, std::move(body)});
        return *this;
    }
    // Queues a transport failure for the next request: no reply, for a
    // reason that may pass (`noReply`), or a refusal that would repeat.
    ScriptedTransport& failWith(std::string message, bool noReply = true) {
        qm::Error e = qm::Error::plain(std::move(message));
        e.noReply = noReply;
        replies_.push_back(std::unexpected(std::move(e)));
        return *this;
    }

    qm::Result<qm::HttpReply> exchange(const qm::HttpRequest& request) override {
        requests.push_back(request);
        if (replies_.empty()) return std::unexpected(qm::Error::plain("unscripted " + request.method));
        auto r = std::move(replies_.front());
        replies_.pop_front();
        return r;
    }

    // "METHOD PATH" of each request, the server prefix removed.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto& r : requests) out.push_back(r.method + " " + r.url.substr(kServer.size()));
        return out;
    }

    static inline const std::string kServer = "http://fake.test";
    std::vector<qm::HttpRequest> requests;

private:
    std::deque<qm::Result<qm::HttpReply>> replies_;
};

// A client wired to `t`.
inline qm::Client makeClient(ScriptedTransport& t) { return qm::Client{ScriptedTransport::kServer, "k", &t}; }

// A command context wired to `t`, recording its pauses in `pauses`. Its
// clock stands still but for the pauses, which move it at once.
inline qm::Context makeContext(ScriptedTransport& t, std::vector<unsigned>& pauses, bool json = false) {
    qm::Context c;
    c.api = makeClient(t);
    c.json = json;
    auto now = std::make_shared<qm::SteadyClock::time_point>();
    c.now = [now] { return *now; };
    c.sleep = [&pauses, now](unsigned s) {
        pauses.push_back(s);
        *now += std::chrono::seconds(s);
    };
    return c;
}

// Collects what a command writes through its context.
class CapturedOutput final : public qm::Output {
public:
    void out(std::string_view text) override { stdoutText.append(text); }
    void err(std::string_view text) override { stderrText.append(text); }

    std::string stdoutText;
    std::string stderrText;
};

}  // namespace qmunit
