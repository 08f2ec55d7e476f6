// `logs`: prints a deployment's log in batches and, with --follow, keeps
// fetching until the deployment has ended.
#include "api/endpoints.hpp"
#include "cli/flags.hpp"
#include "commands/commands.hpp"
#include "base/output.hpp"
#include "base/text.hpp"

namespace qm {

namespace {
constexpr unsigned kFollowSeconds = 2;

// The entries of a log batch reply, each checked to be an object before any
// is printed.
Result<std::span<const Value>> entriesOf(const Value& envelope, const std::string& path) {
    std::span<const Value> entries = itemList(envelope["data"]);
    if (auto ok = requireObjects(entries, path, "\"data\""); !ok) return std::unexpected(ok.error());
    return entries;
}
}  // namespace

Status cmdLogs(const Client& c, const Args& args) {
    const Flags f = flags(args);
    if (f.positional.empty()) return fail("usage: quillmast logs <deployment-id> [--follow]");
    const std::string& id = f.positional[0];
    const auto stateReq = endpoints::deployment(id);

    std::string after = "0";
    std::string ended;
    while (true) {
        const auto req = endpoints::logBatch(id, after);
        auto reply = endpoints::send(c, req);
        if (!reply) return std::unexpected(reply.error());
        auto entries = entriesOf(*reply, req.path);
        if (!entries) return std::unexpected(entries.error());
        for (const Value& e : *entries) {
            writeOut(visibleLogLine(fieldText(e["line"]) + "\n"));
            // An entry without a usable "seq" empties the cursor; the server
            // decides what an empty "after" means.
            after = idText(e["seq"]);
        }
        if (!f.has("follow")) return {};

        auto state = endpoints::send(c, stateReq);
        if (!state) return std::unexpected(state.error());
        auto deployment = dataObject(*state, stateReq.path);
        if (!deployment) return std::unexpected(deployment.error());
        std::string s = fieldText((**deployment)["state"]);
        if (isTerminalState(s)) {
            ended = std::move(s);
            break;
        }
        c.pause(kFollowSeconds);
    }

    // One more batch for the lines written between the last one and the end.
    // A failed exchange here is ignored: the state alone decides the outcome.
    // A reply that arrives malformed is still reported as such.
    const auto req = endpoints::logBatch(id, after);
    if (auto reply = endpoints::send(c, req)) {
        auto entries = entriesOf(*reply, req.path);
        if (!entries) return std::unexpected(entries.error());
        for (const Value& e : *entries) writeOut(visibleLogLine(fieldText(e["line"]) + "\n"));
    }
    if (isFailureState(ended))
        return std::unexpected(Error::deployFailed("deployment #" + id + " " + ended));
    return {};
}

}  // namespace qm
