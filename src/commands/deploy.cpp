// `deploy` and `rollback`: create a deployment, announce it, then finish.
// With --dry-run, print the plan instead of creating it.
#include "api/endpoints.hpp"
#include "api/views.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "commands/commands.hpp"
#include "commands/flags.hpp"
#include "commands/handoff.hpp"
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

// Whether the entry of what runs now shows the release's version.
bool runs(const std::optional<DocumentPart>& current, const ReleaseView& release) {
    return current && !release.version().empty() && CurrentReleaseView(current->value()).version() == release.version();
}

// --skip-if-current found the release running: the document says what runs
// and that nothing was sent. "id" is the deployment that runs it, when the
// server names it, so a job reading `.id` finds a deployment either way.
Status reportCurrent(const Context& c, const ProjectView& project, const ReleaseView& release,
                     const EnvironmentView& env, const Value& current) {
    if (!c.json) {
        c.out(concat({visible(project.slug()), " ", visible(release.version()), " already runs in ",
                      visible(env.slug()), "; nothing was sent\n"}));
        return {};
    }
    JsonTree::Object doc{{"sent", JsonTree(false)},
                         {"project", JsonTree(project.slug())},
                         {"environment", JsonTree(env.slug())},
                         {"version", JsonTree(release.version())},
                         {"current", recordOf(current)}};
    const Value& running = current["deployment_id"];
    if (!running.isNull()) doc.emplace("id", JsonTree::copyOf(running));
    return c.emitJSON(JsonTree(std::move(doc)).view());
}

// The command once its arguments are read, in the context runContext gives.
Status deploy(const Context& c, const Flags& f, const Waiting& w, Results& r) {
    QM_TRY(const DocumentPart detailPart, findProject(c.api, f.positional[0]));
    const Value& detail = detailPart.value();
    QM_TRY(const EnvironmentView env, findEnv(detail, f.positional[1]));
    QM_TRY(const ReleaseView release, findRelease(detail, f.value("release")));
    const ProjectView project(detail);
    const auto req = endpoints::newDeployment(release.id(), env.id());

    // What runs now: needed to skip, and shown by a dry run.
    const bool skipIfCurrent = f.has("skip-if-current");
    Result<std::optional<DocumentPart>> current = std::optional<DocumentPart>();
    if (skipIfCurrent || dryRun(c)) current = findCurrent(c.api, project.id(), env.id());
    if (skipIfCurrent && !current) return std::unexpected(current.error());
    const bool skip = skipIfCurrent && runs(*current, release);

    if (dryRun(c)) {
        Plan plan{deployHeadline("deploy", project, release.version(), env), {}, {}, skip ? nullptr : &req};
        plan.records.emplace("project", recordOf(detail, {"environments", "releases"}));
        plan.records.emplace("environment", recordOf(env.value()));
        plan.records.emplace("release", recordOf(release.value()));
        describeCurrent(c, plan, env, current);
        if (skip) plan.details.push_back("--skip-if-current: it runs there already");
        noteScope(c, env);
        return printPlan(c, plan);
    }
    if (skip) return reportCurrent(c, project, release, env, (*current)->value());

    QM_TRY(const std::string id, startDeployment(c, req));
    if (!c.json) {
        c.out("deployment #" + visible(id) + " queued: " + visible(project.slug()) + " " + visible(release.version()) +
              " → " + visible(env.slug()) + "\n");
    }
    return finishWithResults(c, id, w, project.slug(), env.slug(), release.version(), r);
}

}  // namespace

Status cmdDeploy(const Context& c, const Args& args) {
    QM_TRY(const Flags f, flags(c, args,
                                {.positional = 2,
                                 .options = {"release", "timeout", "retry-polls", "outputs"},
                                 .switches = {"wait", "dry-run", "skip-if-current", "ci", "logs"},
                                 .nonEmpty = {"release"}}));
    if (f.positional.size() < 2) return fail(c.usage());
    QM_TRY(const Waiting w, waiting(f, "wait", c.usage(), c.env));
    Results r;
    return handOn(c, handoff(c, f, w.ci), r, deploy(runContext(c, f), f, w, r));
}

namespace {

// The command once its arguments are read, in the context runContext gives.
Status rollback(const Context& c, const Flags& f, const Waiting& w, Results& r) {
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
    return finishWithResults(c, id, w, project.slug(), env.slug(), "", r);
}

}  // namespace

Status cmdRollback(const Context& c, const Args& args) {
    QM_TRY(const Flags f, flags(c, args,
                                {.positional = 2,
                                 .options = {"timeout", "retry-polls", "outputs"},
                                 .switches = {"wait", "dry-run", "ci", "logs"}}));
    if (f.positional.size() < 2) return fail(c.usage());
    QM_TRY(const Waiting w, waiting(f, "wait", c.usage(), c.env));
    Results r;
    return handOn(c, handoff(c, f, w.ci), r, rollback(runContext(c, f), f, w, r));
}

}  // namespace qm
