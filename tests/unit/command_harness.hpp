#pragma once
// The one harness of the command tests: a command (or any step that takes a
// Context) against a scripted transport, its output captured, its pauses
// recorded, and a fake clock that only the pauses and the exchanges move.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"
#include "commands/context.hpp"
#include "support/scripted_transport.hpp"

namespace qm {

using Calls = std::vector<std::string>;

// A deployment reply with id 5 in `state`.
inline std::string state(const char* s) { return std::string(R"({"data":{"id":5,"state":")") + s + "\"}}"; }

// Each exchange takes `exchangeSeconds` of the fake clock, and its time
// limit is noted.
class ClockedTransport : public Transport {
public:
    ClockedTransport(qmunit::ScriptedTransport& t, SteadyClock::time_point& now, std::chrono::seconds exchangeSeconds)
        : t_(t), now_(now), took_(exchangeSeconds) {}
    Result<HttpReply> exchange(const HttpRequest& r) override {
        limits.push_back(r.timeoutMs);
        now_ += took_;
        return t_.exchange(r);
    }
    std::vector<long> limits;

private:
    qmunit::ScriptedTransport& t_;
    SteadyClock::time_point& now_;
    std::chrono::seconds took_;
};

struct Outcome {
    Status status;
    std::string out, err;
    Calls calls;
    std::vector<unsigned> pauses;
    std::chrono::seconds took{};  // on the fake clock
    std::vector<long> limits;     // each request's time limit in ms, 0 for the usual one
};

// Runs fn(context) with output form `json`, each exchange taking
// `exchangeSeconds` of the fake clock.
template <class Fn>
Outcome runTimed(qmunit::ScriptedTransport& t, bool json, std::chrono::seconds exchangeSeconds, Fn fn) {
    Outcome o;
    SteadyClock::time_point now{};
    ClockedTransport clocked(t, now, exchangeSeconds);
    Context c = qmunit::makeContext(t, o.pauses, json);
    c.api.transport = &clocked;
    c.now = [&now] { return now; };
    c.sleep = [&](unsigned s) {
        o.pauses.push_back(s);
        now += std::chrono::seconds(s);
    };
    qmunit::CapturedOutput cap;
    c.output = &cap;
    o.status = fn(c);
    o.out = cap.stdoutText;
    o.err = cap.stderrText;
    o.calls = t.calls();
    o.took = std::chrono::duration_cast<std::chrono::seconds>(now - SteadyClock::time_point{});
    o.limits = clocked.limits;
    return o;
}

template <class Fn>
Outcome run(qmunit::ScriptedTransport& t, bool json, Fn fn) {
    return runTimed(t, json, std::chrono::seconds(0), fn);
}

// As `run`, with the command word and synopsis that the cli's run takes
// from the command table, for the usage errors.
template <class Fn>
Outcome runAs(std::string_view word, qmunit::ScriptedTransport& t, Fn fn) {
    const Command* command = findCommand(word);
    return run(t, false, [&](Context& c) {
        c.command = command->word;
        c.synopsis = command->synopsis;
        return fn(c);
    });
}

// The command `word` of the table with `args`, as the cli's run calls it.
inline Outcome runCommand(std::string_view word, const Args& args, qmunit::ScriptedTransport& t, bool json = false,
                          std::chrono::seconds exchangeSeconds = std::chrono::seconds(0)) {
    const Command* command = findCommand(word);
    return runTimed(t, json, exchangeSeconds, [&](Context& c) {
        c.command = command->word;
        c.synopsis = command->synopsis;
        return command->handler(c, args);
    });
}

}  // namespace qm
