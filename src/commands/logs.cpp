// `logs`: prints a deployment's log in batches and, with --follow, keeps
// fetching until the deployment has ended.
#include <algorithm>
#include <chrono>
#include <optional>

#include "api/endpoints.hpp"
#include "api/views.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "commands/commands.hpp"
#include "commands/flags.hpp"
#include "commands/lifecycle.hpp"

namespace qm {

namespace {
constexpr unsigned kFollowSeconds = 2;
// A log is read in batches back to back at first, so a long one comes
// quickly; after these, each batch waits a second, so a server whose log
// never runs dry is asked once a second, not thousands of times.
constexpr size_t kBackToBack = 20;
// A read that still has not reached the log's end after this many batches
// stops: a log that grows as fast as it is read has none.
constexpr size_t kMaxBatches = 1000;

struct Batch {
    std::string after;  // the cursor after it
    size_t entries = 0;
};

// Prints one batch, every entry checked to be an object before any is
// printed. The cursor after it is "" when the last entry has no usable
// "seq" (the server decides what an empty "after" means).
Result<Batch> printBatch(const Context& c, const Value& reply, const std::string& path, std::string after) {
    QM_TRY(const Records<LogEntryView> entries, dataList<LogEntryView>(reply, path).checked());
    for (const LogEntryView e : entries) {
        c.out(visibleLogLine(std::string(e.line()) + "\n"));
        after = e.seq();
    }
    return Batch{std::move(after), entries.size()};
}

// Where draining stops, besides a batch that does not move the cursor (an
// empty one included) or leaves it empty: asking again would repeat that
// batch or start over.
struct DrainEnd {
    // Stop at a batch with fewer entries than the largest before it: the
    // server pages its log, and a page that is not full is the end of what
    // the log held when it was asked for. What came after is being written
    // now, and reading on would chase it for ever.
    bool atShortBatch = false;
    // An empty batch before this time is asked again once it has passed: a
    // log store may answer for a moment without the lines written last.
    std::optional<SteadyClock::time_point> settled = std::nullopt;
    // A failed exchange ends the draining quietly; an interrupt and a
    // malformed reply never do.
    bool ignoreExchangeErrors = false;
    // The bounds of the wait the draining ends, whose deadline limits each
    // request as it limits the polls.
    const Patience* patience = nullptr;
};

// Prints batches from `after` until the log's end as `end` sees it. A
// server may cap a batch, and the tail is where a failure's reason usually
// stands, so one batch is not the log.
Status drain(const Context& c, const std::string& id, std::string after, const DrainEnd& end) {
    size_t largest = 0;
    bool settling = false;  // the one pause for the log to settle was taken
    bool paused = false;    // it spaces the next batch
    for (size_t n = 1;; ++n) {
        if (n > kMaxBatches) {
            return fail("the log of deployment #" + id + " still goes on after " + std::to_string(kMaxBatches) +
                        " batches; stopped reading it");
        }
        if (n > kBackToBack && !paused && !c.pause(1)) return interruptedBeforeSending();
        paused = false;
        const auto req = endpoints::logBatch(id, after);
        auto reply = endpoints::send(c.api, req, end.patience ? end.patience->requestLimitMs() : 0);
        if (!reply) {
            if (end.ignoreExchangeErrors && !reply.error().isInterrupt()) return {};
            return std::unexpected(std::move(reply.error()));
        }
        QM_TRY(Batch batch, printBatch(c, reply->value(), req.path, after));
        if (batch.entries == 0 && end.settled && !settling && c.clock() < *end.settled) {
            const auto left = std::chrono::ceil<std::chrono::seconds>(*end.settled - c.clock()).count();
            if (!c.pause(static_cast<unsigned>(std::max<long long>(left, 1)))) return interruptedBeforeSending();
            settling = paused = true;
            continue;
        }
        if (batch.after == after || batch.after.empty()) return {};
        if (end.atShortBatch && batch.entries < largest) return {};
        largest = std::max(largest, batch.entries);
        after = std::move(batch.after);
    }
}
}  // namespace

namespace {
Status followLog(const Context& c, const std::string& id, const Waiting& w);
}  // namespace

Status cmdLogs(const Context& c, const Args& args) {
    QM_TRY(const Flags f,
           flags(c, args, {.positional = 1, .options = {"timeout", "retry-polls"}, .switches = {"follow", "ci"}}));
    if (f.positional.empty()) return fail(c.usage());
    QM_TRY(const Waiting w, waiting(f, "follow", c.usage(), c.env));
    const std::string& id = f.positional[0];
    if (!w.on) return drain(c, id, "0", DrainEnd{.atShortBatch = true});
    auto outcome = followLog(c, id, w);
    if (!outcome && outcome.error().isInterrupt()) return std::unexpected(interruptedWatching(id));
    return outcome;
}

namespace {

Status followLog(const Context& c, const std::string& id, const Waiting& w) {
    const auto stateReq = endpoints::deployment(id);
    std::string after = "0";

    // While the deployment runs, one batch a pass. A failed poll that is
    // forgiven starts the pass again from the cursor, after the pause.
    std::string ended;
    SteadyClock::time_point endSeen;
    Patience patience(c, w, kFollowSeconds);
    const auto start = c.clock();
    auto lastWritten = start;
    while (true) {
        const auto req = endpoints::logBatch(id, after);
        QM_TRY(auto reply, patience.poll(req));
        if (!reply) continue;
        QM_TRY(Batch batch, printBatch(c, reply->value(), req.path, after));
        after = std::move(batch.after);
        if (batch.entries > 0) lastWritten = c.clock();

        QM_TRY(auto state, patience.poll(stateReq));
        if (!state) continue;
        QM_TRY(const DeploymentView deployment, dataRecord<DeploymentView>(state->value(), stateReq.path));
        std::string s(deployment.state());
        if (isTerminalState(s)) {
            ended = std::move(s);
            endSeen = c.clock();
            break;
        }
        // --ci: a job log that shows nothing for long gets killed.
        if (w.ci && c.clock() - lastWritten >= std::chrono::seconds(60)) {
            c.out(concat({"deployment #", visible(id), ": still ", visible(s), " after ",
                          durationText(std::chrono::duration_cast<std::chrono::seconds>(c.clock() - start)), "\n"}));
            lastWritten = c.clock();
        }
        if (patience.timeUp()) return std::unexpected(patience.timedOut(id, s));
        if (!patience.pause()) return interruptedBeforeSending();
    }

    // The lines written between the last batch and the end, to the first
    // empty batch that comes a pause after the end was seen. A failed
    // exchange here is ignored: the state alone decides the outcome. A reply
    // that arrives malformed is still reported as such.
    QM_TRY(drain(c, id, after,
                 {.settled = endSeen + std::chrono::seconds(kFollowSeconds),
                  .ignoreExchangeErrors = true,
                  .patience = &patience}));
    if (isFailureState(ended)) return std::unexpected(deploymentFailed(id, ended));
    return {};
}

}  // namespace

}  // namespace qm
