// `status` and `finish`, the shared last step of every command that starts
// a deployment: report the state and, when asked, poll until it has ended.
#include "api/endpoints.hpp"
#include "cli/flags.hpp"
#include "commands/commands.hpp"
#include "base/output.hpp"
#include "base/text.hpp"

namespace qm {

namespace {
constexpr unsigned kPollSeconds = 3;
}  // namespace

bool isFailureState(const std::string& state) { return state == "failed" || state == "cancelled"; }
bool isTerminalState(const std::string& state) { return state == "succeeded" || isFailureState(state); }

Result<std::string> startDeployment(const Client& c, const endpoints::Request& create) {
    auto reply = endpoints::send(c, create);
    if (!reply) return std::unexpected(reply.error());
    auto created = dataObject(*reply, create.path);
    if (!created) return std::unexpected(created.error());
    return idText((**created)["id"]);
}

Status finish(const Client& c, const std::string& id, bool wait) {
    const auto req = endpoints::deployment(id);
    std::string lastPrinted;
    Value deployment;
    std::string state;
    while (true) {
        auto reply = endpoints::send(c, req);
        if (!reply) return std::unexpected(reply.error());
        auto data = dataObject(*reply, req.path);
        if (!data) return std::unexpected(data.error());
        deployment = **data;
        state = fieldText(deployment["state"]);
        if (!wait || isTerminalState(state)) break;
        if (!c.jsonOutput && state != lastPrinted) {
            writeOut("deployment #" + visible(id) + ": " + visible(state) + "…\n");
            lastPrinted = state;
        }
        c.pause(kPollSeconds);
    }

    if (c.jsonOutput) {
        if (auto ok = emitJSON(deployment); !ok) return ok;
    } else if (state != lastPrinted) {
        writeOut("deployment #" + visible(id) + ": " + visible(state) + "\n");
    }
    if (isFailureState(state)) return std::unexpected(Error::deployFailed("deployment #" + id + " " + state));
    return {};
}

Status cmdStatus(const Client& c, const Args& args) {
    const Flags f = flags(args);
    if (f.positional.empty()) return fail("usage: quillmast status <deployment-id> [--wait]");
    return finish(c, f.positional[0], f.has("wait"));
}

}  // namespace qm
