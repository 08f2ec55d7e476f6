// Deployments: starting one, rolling back, cancelling, and reading them
// and their logs.
#include "sandbox/domain/guarded.hpp"
#include "sandbox/domain/plans.hpp"
#include "sandbox/domain/rules.hpp"

namespace sandbox {

namespace {

// Every state but these two counts as ended. A new state for work in progress has to be added
// here, or cancel will refuse it.
bool ended(const std::string& state) { return state != "queued" && state != "running"; }

}  // namespace

// Checks run from the environment to the release, then to whether they fit together, then to the
// key's scope. The first that fails decides the reply, and nothing is written before all have
// passed.
Outcome<Deployment> Service::createDeployment(const NewDeployment& req, const Caller& who) {
    return guarded<Deployment>([&]() -> Outcome<Deployment> {
        QM_TRY(const Environment env, environmentFor(req.environment));
        // A reference that was no valid id has an empty id. It skips the lookup and gets the same
        // refusal as an unknown one.
        auto rel = req.release.id ? store_.release(*req.release.id) : std::nullopt;
        if (!rel) return refuse(Fault::notFound, "no release " + req.release.shown);
        // Environment and release are named independently in the request, so they can belong to
        // different projects.
        if (rel->projectId != env.projectId) {
            return refuse(Fault::unacceptable, "release " + rel->version + " (#" + std::to_string(rel->id) +
                                                   ") does not belong to the project of environment " +
                                                   env.projectSlug + "/" + env.slug);
        }
        // Needs the environment's record, so it cannot come before the lookup.
        QM_TRY(checkScope(who, env));

        // Only what depends on the release is set here; kind, environment and caller go to
        // startDeployment as arguments.
        NewDeploymentRow row;
        row.releaseId = rel->id;
        row.failing = rel->channel == "doomed";  // its health check never passes
        // A release without a commit gives an empty hash. The last text, also empty, is where
        // rollback puts the version it leaves.
        row.plan = rolloutLines(
            {env.projectSlug, rel->version, rel->commitSha.value_or(""), env.slug, env.production, row.failing, ""});
        return startDeployment(
            "deploy", env, who, std::move(row),
            "queued by the " + who.keyName + " key: " + env.projectSlug + " " + rel->version + " → " + env.slug);
    });
}

// The caller names project and environment but no release: the target is worked out from the
// environment's past successes.
Outcome<Deployment> Service::rollback(const RollbackRequest& req, const Caller& who) {
    return guarded<Deployment>([&]() -> Outcome<Deployment> {
        auto project = req.project.id ? store_.project(*req.project.id) : std::nullopt;
        if (!project) return refuse(Fault::notFound, "no project " + req.project.shown);
        QM_TRY(const Environment env, environmentFor(req.environment));
        const std::string where = env.projectSlug + "/" + env.slug;
        // The project is not needed to find the environment; a mismatch is refused instead of
        // silently rolling back another project.
        if (env.projectId != project->id) {
            return refuse(Fault::unacceptable,
                          "environment " + where + " does not belong to project #" + std::to_string(project->id));
        }
        QM_TRY(checkScope(who, env));

        NoRollback why{};
        // Takes the full list of successes, since the target lies further back than the current
        // one. why is read only when there is no choice.
        auto choice = rollbackTarget(store_.successes(env.id), &why);
        if (!choice) {
            return refuse(Fault::conflict,
                          why == NoRollback::nothingDeployed
                              ? "nothing has been deployed to " + where + " yet, so there is nothing to roll back"
                              : "no earlier release of " + where + " to roll back to");
        }
        // The choice gives only release ids; both records are loaded because the plan and the log
        // line name both versions.
        auto target = store_.release(choice->target.releaseId);
        auto from = store_.release(choice->current.releaseId);
        // A stored deployment without its release is broken data and not a mistake in the request,
        // hence an exception instead of a refusal.
        if (!target || !from) throw SqlError("release of a deployment is missing");

        NewDeploymentRow row;
        // A rollback is a new deployment of the older release. In the demo data, going back on api
        // production deploys 1.0.0 and names 1.1.1 only as the version left.
        row.releaseId = target->id;
        row.plan = rolloutLines({env.projectSlug, target->version, target->commitSha.value_or(""), env.slug,
                                 env.production, false, from->version});
        return startDeployment("rollback", env, who, std::move(row),
                               "rollback queued by the " + who.keyName + " key: " + env.projectSlug + " " +
                                   from->version + " → " + target->version + " on " + env.slug);
    });
}

Outcome<Deployment> Service::cancel(const Ref& ref, const Caller& who) {
    return guarded<Deployment>([&]() -> Outcome<Deployment> {
        auto d = ref.id ? store_.deployment(*ref.id) : std::nullopt;
        if (!d) return refuse(Fault::notFound, "no deployment " + ref.shown);
        // A finished deployment keeps its result, so cancelling twice gives a conflict the second
        // time.
        if (ended(d->state)) {
            return refuse(Fault::conflict,
                          "deployment #" + std::to_string(d->id) + " has already ended (" + d->state + ")");
        }
        // The deployment holds only the environment's id, while the scope check needs the record.
        auto env = store_.environment(d->environmentId);
        if (!env) throw SqlError("environment of a deployment is missing");
        QM_TRY(checkScope(who, *env));
        // Read once, so the end time and both log lines carry the same moment.
        int64_t now = clock_.nowMs();
        // Groups the new state and its two log lines, so that readers do not find one without the
        // others.
        Transaction tx(store_.db());
        store_.markEnded(d->id, "cancelled", now);
        store_.appendLog(d->id, "cancelled by the " + who.keyName + " key", now);
        // d was read before the change and still has the start time. Started at 10,000 and
        // cancelled at 25,000 gives 15,000 ms; one cancelled while queued never started and gives
        // 0.
        store_.appendLog(d->id, closingLine(d->kind, d->id, "cancelled", d->startedAt ? now - *d->startedAt : 0), now);
        commit(tx);
        // d still shows the state before the cancel, so the reply is read afresh.
        return reread(d->id);
    });
}

Outcome<Deployment> Service::deployment(const Ref& ref) {
    return guarded<Deployment>([&]() -> Outcome<Deployment> {
        auto d = ref.id ? store_.deployment(*ref.id) : std::nullopt;
        if (!d) return refuse(Fault::notFound, "no deployment " + ref.shown);
        return *d;
    });
}

Outcome<std::vector<Deployment>> Service::deployments(const DeploymentFilter& filter) {
    return guarded<std::vector<Deployment>>([&] {
        std::vector<Deployment> list;
        // The store picks and orders the ids, and the list keeps that order. An id whose record is
        // not found is skipped without an error.
        for (int64_t id : store_.deploymentIds(filter)) {
            if (auto d = store_.deployment(id)) list.push_back(std::move(*d));
        }
        return list;
    });
}

Outcome<std::vector<LogEntry>> Service::logs(const Ref& ref, int64_t after) {
    return guarded<std::vector<LogEntry>>([&]() -> Outcome<std::vector<LogEntry>> {
        // Looked up first so that an unknown deployment is refused, which an empty batch could not
        // tell apart from one with no new lines.
        auto d = ref.id ? store_.deployment(*ref.id) : std::nullopt;
        if (!d) return refuse(Fault::notFound, "no deployment " + ref.shown);
        // One call returns a limited batch; a client asks again with a later cursor for the rest.
        return store_.logs(d->id, after, kLogBatchLimit);
    });
}

Outcome<std::vector<DeployedEntry>> Service::whatsDeployed() {
    return guarded<std::vector<DeployedEntry>>([&] {
        std::vector<DeployedEntry> list;
        for (const auto& env : store_.allEnvironments()) {
            // One success is enough here: the first in the list is taken as what is deployed now.
            auto current = store_.successes(env.id, 1);
            // An environment without a success is left out of the list, not shown with empty
            // members.
            if (current.empty()) continue;
            auto rel = store_.release(current[0].releaseId);
            if (!rel) continue;
            // The last value becomes "behind" in the reply, counted within the release's own
            // project.
            list.push_back({env.projectId, env.projectSlug, env.id, env.slug, current[0].deploymentId, rel->id,
                            rel->version, current[0].finishedAt, store_.releasesAfter(rel->projectId, rel->id)});
        }
        return list;
    });
}

}  // namespace sandbox
