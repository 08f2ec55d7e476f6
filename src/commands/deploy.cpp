// `deploy` and `rollback`: create a deployment, announce it, then finish.
#include "api/endpoints.hpp"
#include "api/views.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "commands/commands.hpp"
#include "commands/flags.hpp"
#include "commands/lifecycle.hpp"
#include "lookup/lookup.hpp"

namespace qm {

Status cmdDeploy(const Context& c, const Args& args) {
    QM_TRY(const Flags f,
           flags(c, args, {.positional = 2, .options = {"release", "timeout", "retry-polls"}, .switches = {"wait"}}));
    if (f.positional.size() < 2) return fail(c.usage());
    QM_TRY(const Waiting w, waiting(f, "wait", c.usage()));
    QM_TRY(const DocumentPart detailPart, findProject(c.api, f.positional[0]));
    const Value& detail = detailPart.value();
    QM_TRY(const EnvironmentView env, findEnv(detail, f.positional[1]));
    QM_TRY(const ReleaseView release, findRelease(detail, f.value("release")));
    const ProjectView project(detail);

    const auto req = endpoints::newDeployment(release.id(), env.id());
    QM_TRY(const std::string id, startDeployment(c, req));
    if (!c.json) {
        c.out("deployment #" + visible(id) + " queued: " + visible(project.slug()) + " " + visible(release.version()) +
              " → " + visible(env.slug()) + "\n");
    }
    return finish(c, id, w);
}

Status cmdRollback(const Context& c, const Args& args) {
    QM_TRY(const Flags f,
           flags(c, args, {.positional = 2, .options = {"timeout", "retry-polls"}, .switches = {"wait"}}));
    if (f.positional.size() < 2) return fail(c.usage());
    QM_TRY(const Waiting w, waiting(f, "wait", c.usage()));
    QM_TRY(const DocumentPart detailPart, findProject(c.api, f.positional[0]));
    const Value& detail = detailPart.value();
    QM_TRY(const EnvironmentView env, findEnv(detail, f.positional[1]));
    const ProjectView project(detail);

    // The server picks the release to go back to.
    const auto req = endpoints::rollback(project.id(), env.id());
    QM_TRY(const std::string id, startDeployment(c, req));
    if (!c.json) {
        c.out("rollback #" + visible(id) + " queued for " + visible(project.slug()) + " → " + visible(env.slug()) +
              "\n");
    }
    return finish(c, id, w);
}

}  // namespace qm
