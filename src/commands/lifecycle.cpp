#include "commands/lifecycle.hpp"

#include "api/views.hpp"
#include "base/output.hpp"
#include "base/text.hpp"

namespace qm {

namespace {
constexpr unsigned kPollSeconds = 3;
}  // namespace

bool isFailureState(const std::string& state) { return state == "failed" || state == "cancelled"; }
bool isTerminalState(const std::string& state) { return state == "succeeded" || isFailureState(state); }

Error deploymentFailed(const std::string& id, const std::string& state) {
    return Error::deployFailed("deployment #" + id + " " + state);
}

Result<std::string> startDeployment(const Context& c, const endpoints::Request& create) {
    QM_TRY(const Value reply, endpoints::send(c.api, create));
    QM_TRY(const DeploymentView created, dataRecord<DeploymentView>(reply, create.path));
    return created.id();
}

Status finish(const Context& c, const std::string& id, bool wait) {
    const auto req = endpoints::deployment(id);
    std::string lastPrinted;
    // The last reply is kept for the view of it, which points into it.
    Value reply;
    const Value* deployment = nullptr;
    std::string state;
    while (true) {
        QM_TRY(reply, endpoints::send(c.api, req));
        QM_TRY(const DeploymentView d, dataRecord<DeploymentView>(reply, req.path));
        deployment = &d.value();
        state = std::string(d.state());
        if (!wait || isTerminalState(state)) break;
        if (!c.json && state != lastPrinted) {
            c.out("deployment #" + visible(id) + ": " + visible(state) + "…\n");
            lastPrinted = state;
        }
        c.pause(kPollSeconds);
    }

    if (c.json) {
        QM_TRY(c.emitJSON(*deployment));
    } else if (state != lastPrinted) {
        c.out("deployment #" + visible(id) + ": " + visible(state) + "\n");
    }
    if (isFailureState(state)) return std::unexpected(deploymentFailed(id, state));
    return {};
}

}  // namespace qm
