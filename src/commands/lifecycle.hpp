#pragma once
// The life of a deployment as the commands see it: deploy, rollback and
// runbook start one; they and `status` end by reporting it through `finish`.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "api/endpoints.hpp"
#include "commands/context.hpp"
#include "commands/flags.hpp"

namespace qm {

// States compare as exact text: "Failed" is not terminal.
bool isFailureState(const std::string& state);   // failed, cancelled
bool isTerminalState(const std::string& state);  // succeeded or a failure state

// The deployment #ID STATE error that gives exit status 1.
Error deploymentFailed(const std::string& id, const std::string& state);

// What an interrupt says once deployment `id` exists: it goes on without us.
Error interruptedWatching(const std::string& id);

// Sends a request that creates a deployment (deploy, rollback, runbook run)
// and returns the new deployment's id text.
Result<std::string> startDeployment(const Context& c, const endpoints::Request& create);

// How a command waits for a deployment (`--wait`, `logs --follow`). By
// default a wait has no end of its own and its first failed poll ends it;
// a build job may want both otherwise.
struct Waiting {
    bool on = false;
    std::optional<std::chrono::seconds> timeout;  // --timeout, from the first poll
    std::string timeoutText;                      // as given, for the message
    unsigned retryPolls = 0;                      // --retry-polls
    // --ci (or QUILLMAST_CI=1): lines for a job log; elapsed times, a
    // heartbeat after 60 s of silence, a failed deployment's last log lines.
    bool ci = false;
    bool logs = false;  // --logs: the deployment's log lines while waiting
    // --ci under GITHUB_ACTIONS=true: log lines are fenced off so that the
    // runner takes none of them for a workflow command.
    bool github = false;
};

// How a deployment's report ended, for what a command hands on to a CI
// system: the last state read ("" when none was) and, for a wait, how long
// it took from the first poll.
struct Finished {
    std::string state;
    std::optional<std::chrono::seconds> took;
};

// Log lines as a GitHub runner must read them: between ::stop-commands::
// and the end of it, with a token of its own, when `github`.
std::string fencedLog(std::string lines, bool github);

// "45s", "1m33s", "1h02m": durations as --timeout takes them.
std::string durationText(std::chrono::seconds d);

// The wait `f` asks for with the switch `waitSwitch` ("wait" or "follow").
// The two options are refused without the switch: they would do nothing,
// and a job that meant to wait would not.
// --ci, or QUILLMAST_CI set to 1 (or true) in `env`.
bool ciAsked(const Flags& f, const Getenv& env);

// --ci comes from `env` too (QUILLMAST_CI=1).
Result<Waiting> waiting(const Flags& f, std::string_view waitSwitch, std::string_view usage, const Getenv& env = {});

// "90s", "10m", "1h", "1h30m": whole numbers with a unit, hours before
// minutes before seconds, each unit once, more than nothing.
std::optional<std::chrono::seconds> parseDuration(std::string_view text);

// One wait's bounds: its deadline and the failed polls in a row it lives
// through. The deadline counts from the construction, right before the
// first poll.
class Patience {
public:
    Patience(const Context& c, const Waiting& w, unsigned pauseSeconds);

    // Sends one poll. A failure that is forgiven comes back as no reply,
    // after the pause (the caller asks again); any other, as its error.
    Result<std::optional<DocumentPart>> poll(const endpoints::Request& req);
    // After a failed poll: true when it is to be asked again after the
    // pause, which the standard error then says.
    bool forgive(const Error& e);
    // After a poll that got its answer.
    void reset() { failures_ = 0; }
    bool timeUp() const;
    // The time limit of a request made now, in milliseconds for
    // endpoints::send: the time left, at least a few seconds, or 0 (the
    // usual limit) without --timeout. An exchange under way never runs on
    // long past the deadline.
    long requestLimitMs() const;
    // The error that ends a wait whose time is up.
    Error timedOut(const std::string& id, const std::string& state) const;
    // The pause between polls, cut short to end at the deadline; false
    // when an interrupt ended it.
    bool pause() const;

private:
    unsigned pauseSeconds() const;

    const Context& c_;
    const Waiting& w_;
    unsigned interval_;
    std::optional<SteadyClock::time_point> deadline_;
    unsigned failures_ = 0;
    // The pause a 429's Retry-After asked for, for the next pause only.
    mutable std::optional<unsigned> nextPause_;
};

// Reports a deployment's state, polling every 3 s until it ends when
// `w.on`. `done`, when given, learns how it ended.
Status finish(const Context& c, const std::string& id, const Waiting& w, Finished* done = nullptr);

// Log batches of one deployment from a cursor, each line written to `to`.
// A batch that cannot be read is one warning line and is asked again
// later; only an interrupt is an error.
class LogReader {
public:
    LogReader(const Context& c, std::string id, OutputStream to, bool fence = false)
        : c_(c), id_(std::move(id)), to_(to), fence_(fence) {}
    // One batch; true when it printed a line.
    Result<bool> batch();
    // Batches until the log runs dry; true when it printed a line.
    Result<bool> rest();

private:
    const Context& c_;
    std::string id_;
    OutputStream to_;
    bool fence_;
    std::string after_ = "0";
};
inline Status finish(const Context& c, const std::string& id, bool wait) {
    Waiting w;
    w.on = wait;
    return finish(c, id, w);
}

}  // namespace qm
