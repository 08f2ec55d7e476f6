// `runbooks` and `runbook`: a project's runbooks, and running one of them
// against an environment. A run is a deployment to the program, so it ends
// through `finish`; with --dry-run, the plan is printed instead.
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

// The project is resolved first because the list request is built from its id, not from the
// reference the user typed.
Status cmdRunbooks(const Context& c, const Args& args) {
    if (args.empty()) return fail(c.usage());
    QM_TRY(const DocumentPart detailPart, findProject(c.api, args[0]));
    const Value& detail = detailPart.value();

    const auto req = endpoints::runbookList(ProjectView(detail).id());
    QM_TRY(const DocumentPart replyPart, endpoints::send(c.api, req));
    const Value& reply = replyPart.value();
    // With --json the "data" member goes out as received, ahead of the shape check below, which
    // guards only the text view.
    if (c.json) return c.emitJSON(reply["data"]);

    // All records are checked before the loop, so a malformed one fails the command before any
    // line is printed.
    QM_TRY(const Records<RunbookView> runbooks, dataList<RunbookView>(reply, req.path).checked());
    for (const RunbookView rb : runbooks) {
        size_t count = rb.parameterCount();
        // A count of 2 gives "  (2 param)"; 0 gives no suffix at all.
        std::string suffix = count ? "  (" + std::to_string(count) + " param)" : "";
        c.out(padRight(visible(rb.slug()), 24) + " " + visible(rb.name()) + suffix + "\n");
    }
    return {};
}

namespace {

// The command once its arguments are read, in the context runContext gives.
Status runRunbook(const Context& c, const Flags& f, const Waiting& w, Results& r) {
    const std::string& projectRef = f.positional[0];

    QM_TRY(const DocumentPart detailPart, findProject(c.api, projectRef));
    const Value& detail = detailPart.value();
    // The words come as project, runbook, environment, but the environment is resolved first: an
    // unknown one ends the command before the runbook is looked up.
    QM_TRY(const EnvironmentView env, findEnv(detail, f.positional[2]));
    QM_TRY(const DocumentPart runbookRecord, findRunbook(c.api, detail, f.positional[1], projectRef));
    const RunbookView runbook(runbookRecord.value());

    // Parameters go to the server as given; it knows what the runbook takes.
    const auto run = endpoints::runbookRun(runbook.id(), env.id(), f.params);
    if (dryRun(c)) {
        // The plan only points at `run`, so `run` must stay alive until printPlan returns.
        Plan plan{concat({"runbook ", visible(ProjectView(detail).slug()), " ", visible(runbook.slug()), " → ",
                          visible(env.slug()), " (environment #", visible(env.id()), ")"}),
                  {},
                  {},
                  &run};
        plan.records.emplace("project", recordOf(detail, {"environments", "releases"}));
        plan.records.emplace("environment", recordOf(env.value()));
        plan.records.emplace("runbook", recordOf(runbook.value()));
        noteScope(c, env);
        return printPlan(c, plan);
    }
    // A failed start returns here, before anything is printed and with `r` untouched.
    QM_TRY(const std::string id, startDeployment(c, run));
    if (!c.json) {
        c.out("runbook run #" + visible(id) + ": " + visible(runbook.slug()) + " → " + visible(env.slug()) + "\n");
    }
    return finishWithResults(c, id, w, ProjectView(detail).slug(), env.slug(), "", r);
}

}  // namespace

Status cmdRunbook(const Context& c, const Args& args) {
    QM_TRY(const Flags f, flags(c, args,
                                {.positional = 3,
                                 .options = {"timeout", "retry-polls", "outputs"},
                                 .switches = {"wait", "dry-run", "ci", "logs"},
                                 .params = true}));
    // runRunbook indexes positional 0 to 2 without checking, so this test must come before it.
    if (f.positional.size() < 3) return fail(c.usage());
    // Bad waiting options fail here, before any request is made; `w.ci` is also needed for the
    // handoff below.
    QM_TRY(const Waiting w, waiting(f, "wait", c.usage(), c.env));
    Results r;
    // Only runRunbook gets the context that may be read-only. It fills `r` and has finished before
    // handOn's body starts, and its status is passed in even when it is a failure.
    return handOn(c, handoff(c, f, w.ci), r, runRunbook(runContext(c, f), f, w, r));
}

}  // namespace qm
