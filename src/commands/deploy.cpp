// `deploy` and `rollback`: create a deployment, announce it, then finish.
// With --dry-run, print the plan instead of creating it.
#include "api/endpoints.hpp"
#include "api/views.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "commands/commands.hpp"
#include "commands/flags.hpp"
#include "commands/lifecycle.hpp"
#include "commands/plan.hpp"
#include "lookup/lookup.hpp"

namespace qm {

namespace {

// "deploy shop v3 → prod (environment #4)"
std::string deployHeadline(std::string_view word, const ProjectView& project, std::string_view version,
                           const EnvironmentView& env) {
    std::string line = concat({word, " ", visible(project.slug())});
    if (!version.empty()) line += concat({" ", visible(version)});
    return concat({line, " → ", visible(env.slug()), " (environment #", visible(env.id()), ")"});
}

}  // namespace

Status cmdDeploy(const Context& given, const Args& args) {
    QM_TRY(const Flags f,
           flags(given, args,
                 {.positional = 2, .options = {"release", "timeout", "retry-polls"}, .switches = {"wait", "dry-run"}}));
    if (f.positional.size() < 2) return fail(given.usage());
    QM_TRY(const Waiting w, waiting(f, "wait", given.usage()));
    const Context c = runContext(given, f);
    QM_TRY(const DocumentPart detailPart, findProject(c.api, f.positional[0]));
    const Value& detail = detailPart.value();
    QM_TRY(const EnvironmentView env, findEnv(detail, f.positional[1]));
    QM_TRY(const ReleaseView release, findRelease(detail, f.value("release")));
    const ProjectView project(detail);
    const auto req = endpoints::newDeployment(release.id(), env.id());

    if (dryRun(c)) {
        Plan plan{deployHeadline("deploy", project, release.version(), env), {}, {}, &req};
        plan.records.emplace("project", recordOf(detail, {"environments", "releases"}));
        plan.records.emplace("environment", recordOf(env.value()));
        plan.records.emplace("release", recordOf(release.value()));
        describeCurrent(c, plan, env, findCurrent(c.api, project.id(), env.id()));
        noteScope(c, env);
        return printPlan(c, plan);
    }
    QM_TRY(const std::string id, startDeployment(c, req));
    if (!c.json) {
        c.out("deployment #" + visible(id) + " queued: " + visible(project.slug()) + " " + visible(release.version()) +
              " → " + visible(env.slug()) + "\n");
    }
    return finish(c, id, w);
}

Status cmdRollback(const Context& given, const Args& args) {
    QM_TRY(
        const Flags f,
        flags(given, args, {.positional = 2, .options = {"timeout", "retry-polls"}, .switches = {"wait", "dry-run"}}));
    if (f.positional.size() < 2) return fail(given.usage());
    QM_TRY(const Waiting w, waiting(f, "wait", given.usage()));
    const Context c = runContext(given, f);
    QM_TRY(const DocumentPart detailPart, findProject(c.api, f.positional[0]));
    const Value& detail = detailPart.value();
    QM_TRY(const EnvironmentView env, findEnv(detail, f.positional[1]));
    const ProjectView project(detail);

    // The server picks the release to go back to.
    const auto req = endpoints::rollback(project.id(), env.id());
    if (dryRun(c)) {
        Plan plan{deployHeadline("rollback", project, "", env), {}, {}, &req};
        plan.records.emplace("project", recordOf(detail, {"environments", "releases"}));
        plan.records.emplace("environment", recordOf(env.value()));
        describeCurrent(c, plan, env, findCurrent(c.api, project.id(), env.id()));
        plan.details.push_back("the server picks the release to go back to");
        noteScope(c, env);
        return printPlan(c, plan);
    }
    QM_TRY(const std::string id, startDeployment(c, req));
    if (!c.json) {
        c.out("rollback #" + visible(id) + " queued for " + visible(project.slug()) + " → " + visible(env.slug()) +
              "\n");
    }
    return finish(c, id, w);
}

}  // namespace qm
