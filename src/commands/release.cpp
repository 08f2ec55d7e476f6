// `release`: cuts a release of a project, recording the local HEAD commit.
#include "api/endpoints.hpp"
#include "api/views.hpp"
#include "base/output.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "commands/commands.hpp"
#include "commands/flags.hpp"
#include "commands/git.hpp"
#include "lookup/lookup.hpp"

namespace qm {

Status cmdRelease(const Context& c, const Args& args) {
    QM_TRY(const Flags f, flags(c, args, {.positional = 1, .options = {"channel"}}));
    if (f.positional.empty()) return fail(c.usage());
    QM_TRY(const DocumentPart detailPart, findProject(c.api, f.positional[0]));
    const Value& detail = detailPart.value();

    std::string channel = f.value("channel");
    if (channel.empty()) channel = "default";
    // git only runs once the project is known; a failing git leaves the
    // commit out rather than failing the release.
    const PathRunner system(c.env("PATH"));
    const ProcessRunner& processes = c.processes ? *c.processes : system;
    std::string sha = gitSHA(processes);
    std::string subject = sha.empty() ? std::string() : gitSubject(processes);

    const auto req = endpoints::newRelease(ProjectView(detail).id(), channel, sha, subject);
    QM_TRY(const DocumentPart replyPart, endpoints::send(c.api, req));
    const Value& reply = replyPart.value();
    QM_TRY(const ReleaseView release, dataRecord<ReleaseView>(reply, req.path));
    if (c.json) return c.emitJSON(release.value());

    c.out("cut release " + visible(release.version()) + " (#" + visible(release.id()) + ")\n");
    return {};
}

}  // namespace qm
