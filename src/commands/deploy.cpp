// `deploy` and `rollback`: create a deployment, announce it, then finish.
#include "api/endpoints.hpp"
#include "cli/flags.hpp"
#include "commands/commands.hpp"
#include "lookup/lookup.hpp"
#include "base/output.hpp"
#include "base/text.hpp"

namespace qm {

Status cmdDeploy(const Client& c, const Args& args) {
    const Flags f = flags(args);
    if (f.positional.size() < 2)
        return fail("usage: quillmast deploy <project> <env> [--release V] [--wait]");
    auto detail = findProject(c, f.positional[0]);
    if (!detail) return std::unexpected(detail.error());
    auto env = findEnv(*detail, f.positional[1]);
    if (!env) return std::unexpected(env.error());
    auto release = findRelease(*detail, f.value("release"));
    if (!release) return std::unexpected(release.error());

    const auto req = endpoints::newDeployment(idText((**release)["id"]), idText((**env)["id"]));
    auto started = startDeployment(c, req);
    if (!started) return std::unexpected(started.error());
    const std::string& id = *started;
    if (!c.jsonOutput) {
        writeOut("deployment #" + visible(id) + " queued: " + visible(fieldText((*detail)["slug"])) + " " +
                 visible(fieldText((**release)["version"])) + " → " + visible(fieldText((**env)["slug"])) + "\n");
    }
    return finish(c, id, f.has("wait"));
}

Status cmdRollback(const Client& c, const Args& args) {
    const Flags f = flags(args);
    if (f.positional.size() < 2) return fail("usage: quillmast rollback <project> <env> [--wait]");
    auto detail = findProject(c, f.positional[0]);
    if (!detail) return std::unexpected(detail.error());
    auto env = findEnv(*detail, f.positional[1]);
    if (!env) return std::unexpected(env.error());

    // The server picks the release to go back to.
    const auto req = endpoints::rollback(idText((*detail)["id"]), idText((**env)["id"]));
    auto started = startDeployment(c, req);
    if (!started) return std::unexpected(started.error());
    const std::string& id = *started;
    if (!c.jsonOutput) {
        writeOut("rollback #" + visible(id) + " queued for " + visible(fieldText((*detail)["slug"])) + " → " +
                 visible(fieldText((**env)["slug"])) + "\n");
    }
    return finish(c, id, f.has("wait"));
}

}  // namespace qm
