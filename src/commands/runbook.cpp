// `runbook`: runs one of a project's runbooks against an environment. A run
// is a deployment to the program, so it ends through `finish`.
#include "api/endpoints.hpp"
#include "api/reply.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "commands/commands.hpp"
#include "commands/flags.hpp"
#include "commands/lifecycle.hpp"
#include "lookup/lookup.hpp"

namespace qm {

Status cmdRunbook(const Context& c, const Args& args) {
    const Flags f = flags(args);
    if (f.positional.size() < 3)
        return fail("usage: quillmast runbook <project> <slug> <env> [-p K=V]... [--wait]");
    const std::string& projectRef = f.positional[0];
    const std::string& runbookRef = f.positional[1];

    QM_TRY(const Value detail, findProject(c.api, projectRef));
    QM_TRY(const Value* env, findEnv(detail, f.positional[2]));

    const auto list = endpoints::runbookList(idText(detail["id"]));
    QM_TRY(const Value reply, endpoints::send(c.api, list));
    const Value* runbook = nullptr;
    for (const Value& rb : itemList(reply["data"])) {
        if (!rb.isObject()) return std::unexpected(notAnObject(list.path, "data"));
        if (fieldText(rb["slug"]) == runbookRef || idText(rb["id"]) == runbookRef) {
            runbook = &rb;
            break;
        }
    }
    if (!runbook)
        return fail("no runbook " + quote(runbookRef) + " (try: quillmast runbooks " + projectRef + ")");

    // Parameters go to the server as given; it knows what the runbook takes.
    const auto run = endpoints::runbookRun(idText((*runbook)["id"]), idText((*env)["id"]), f.params);
    QM_TRY(const std::string id, startDeployment(c, run));
    if (!c.json) {
        writeOut("runbook run #" + visible(id) + ": " + visible(fieldText((*runbook)["slug"])) + " → " +
                 visible(fieldText((*env)["slug"])) + "\n");
    }
    return finish(c, id, f.has("wait"));
}

}  // namespace qm
