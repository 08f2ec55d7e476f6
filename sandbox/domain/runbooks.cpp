// Runbooks: listing a project's, and running one (a run is a deployment
// of kind "runbook" that changes no release).
#include "sandbox/domain/guarded.hpp"
#include "sandbox/domain/plans.hpp"
#include "sandbox/domain/rules.hpp"

namespace sandbox {

// The project is looked up first so that an unknown one is refused instead of answered with an
// empty list.
Outcome<std::vector<Runbook>> Service::runbooks(const Ref& projectRef) {
    return guarded<std::vector<Runbook>>([&]() -> Outcome<std::vector<Runbook>> {
        auto project = projectRef.id ? store_.project(*projectRef.id) : std::nullopt;
        if (!project) return refuse(Fault::notFound, "no project " + projectRef.shown);
        return store_.runbooks(project->id);
    });
}

// The checks and the insert run under one hold of the lock. The helpers called here take no lock
// of their own and rely on this one.
Outcome<Deployment> Service::runRunbook(const Ref& runbookRef, const RunbookRunRequest& req, const Caller& who) {
    return guarded<Deployment>([&]() -> Outcome<Deployment> {
        auto runbook = runbookRef.id ? store_.runbook(*runbookRef.id) : std::nullopt;
        if (!runbook) return refuse(Fault::notFound, "no runbook " + runbookRef.shown);
        QM_TRY(checkRunbookParams(*runbook, req.params));
        QM_TRY(const Environment env, environmentFor(req.environment));
        // The environment is found by its id alone, so it may belong to a different project than
        // the runbook.
        if (env.projectId != runbook->projectId) {
            return refuse(Fault::unacceptable, "runbook " + runbook->slug +
                                                   " belongs to another project than environment " + env.projectSlug +
                                                   "/" + env.slug);
        }
        // Comes after the lookup because it needs the environment's production flag.
        // startDeployment does not repeat it.
        QM_TRY(checkScope(who, env));

        NewDeploymentRow row;
        row.runbookId = runbook->id;
        row.params = req.params;
        // Kept in the row for the end state and passed to the plan for its wording, so the log and
        // the outcome agree.
        row.failing = failsOnPurpose(req.params);
        row.plan = runbookLines({runbook->slug, runbook->name, env.slug, req.params, row.failing});
        // The row holds only what is particular to a runbook; startDeployment fills in kind,
        // project, environment, creator and times.
        return startDeployment("runbook", env, who, std::move(row),
                               "runbook " + runbook->slug + " queued by the " + who.keyName + " key on " +
                                   env.projectSlug + "/" + env.slug);
    });
}

}  // namespace sandbox
