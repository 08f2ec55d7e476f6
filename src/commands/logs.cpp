// `logs`: prints a deployment's log in batches and, with --follow, keeps
// fetching until the deployment has ended.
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

// Prints one batch, every entry checked to be an object before any is
// printed, and returns the cursor after it ("" when the last entry has no
// usable "seq"; the server decides what an empty "after" means).
Result<std::string> printBatch(const Context& c, const Value& reply, const std::string& path, std::string after,
                               bool* printed = nullptr) {
    QM_TRY(const Records<LogEntryView> entries, dataList<LogEntryView>(reply, path).checked());
    for (const LogEntryView e : entries) {
        if (printed) *printed = true;
        c.out(visibleLogLine(std::string(e.line()) + "\n"));
        after = e.seq();
    }
    return after;
}

// Prints batches from `after` until the log has run dry. A server may cap a
// batch, and the tail is where a failure's reason usually stands, so one
// batch is not the log. It stops at the first batch that does not move the
// cursor (an empty one included) or leaves it empty: asking again would
// repeat that batch or start over. With `ignoreExchangeErrors` a failed
// exchange ends the draining quietly; a malformed reply never does.
Status drain(const Context& c, const std::string& id, std::string after, bool ignoreExchangeErrors) {
    while (true) {
        const auto req = endpoints::logBatch(id, after);
        auto reply = endpoints::send(c.api, req);
        if (!reply) {
            if (ignoreExchangeErrors && !reply.error().isInterrupt()) return {};
            return std::unexpected(std::move(reply.error()));
        }
        QM_TRY(std::string next, printBatch(c, reply->value(), req.path, after));
        if (next == after || next.empty()) return {};
        after = std::move(next);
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
    if (!w.on) return drain(c, id, "0", false);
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
    Patience patience(c, w, kFollowSeconds);
    const auto start = c.clock();
    auto lastWritten = start;
    while (true) {
        const auto req = endpoints::logBatch(id, after);
        QM_TRY(auto reply, patience.poll(req));
        if (!reply) continue;
        bool printed = false;
        QM_TRY(after, printBatch(c, reply->value(), req.path, after, &printed));
        if (printed) lastWritten = c.clock();

        QM_TRY(auto state, patience.poll(stateReq));
        if (!state) continue;
        QM_TRY(const DeploymentView deployment, dataRecord<DeploymentView>(state->value(), stateReq.path));
        std::string s(deployment.state());
        if (isTerminalState(s)) {
            ended = std::move(s);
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

    // The lines written between the last batch and the end. A failed exchange
    // here is ignored: the state alone decides the outcome. A reply that
    // arrives malformed is still reported as such.
    QM_TRY(drain(c, id, after, true));
    if (isFailureState(ended)) return std::unexpected(deploymentFailed(id, ended));
    return {};
}

}  // namespace

}  // namespace qm
