// `runbook`: runs one of a project's runbooks against an environment. A run
// is a deployment to the program, so it ends through `finish`.
#include "api/endpoints.hpp"
#include "cli/flags.hpp"
#include "commands/commands.hpp"
#include "lookup/lookup.hpp"
#include "base/output.hpp"
#include "base/text.hpp"

namespace qm {

Status cmdRunbook(const Client& c, const Args& args) {
    const Flags f = flags(args);
    if (f.positional.size() < 3)
        return fail("usage: quillmast runbook <project> <slug> <env> [-p K=V]... [--wait]");
    const std::string& projectRef = f.positional[0];
    const std::string& runbookRef = f.positional[1];

    auto detail = findProject(c, projectRef);
    if (!detail) return std::unexpected(detail.error());
    auto env = findEnv(*detail, f.positional[2]);
    if (!env) return std::unexpected(env.error());

    const auto list = endpoints::runbookList(idText((*detail)["id"]));
    auto reply = endpoints::send(c, list);
    if (!reply) return std::unexpected(reply.error());
    const Value* runbook = nullptr;
    for (const Value& rb : itemList((*reply)["data"])) {
        if (!rb.isObject())
            return std::unexpected(malformed(list.path, "\"data\" holds an element that is not an object"));
        if (fieldText(rb["slug"]) == runbookRef || idText(rb["id"]) == runbookRef) {
            runbook = &rb;
            break;
        }
    }
    if (!runbook)
        return fail("no runbook " + quote(runbookRef) + " (try: quillmast runbooks " + projectRef + ")");

    // Parameters go to the server as given; it knows what the runbook takes.
    const auto run = endpoints::runbookRun(idText((*runbook)["id"]), idText((**env)["id"]), f.params);
    auto started = startDeployment(c, run);
    if (!started) return std::unexpected(started.error());
    const std::string& id = *started;
    if (!c.jsonOutput) {
        writeOut("runbook run #" + visible(id) + ": " + visible(fieldText((*runbook)["slug"])) + " → " +
                 visible(fieldText((**env)["slug"])) + "\n");
    }
    return finish(c, id, f.has("wait"));
}

}  // namespace qm
