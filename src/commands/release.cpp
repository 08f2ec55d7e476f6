// `release`: cuts a release of a project, recording the local HEAD commit.
#include "api/endpoints.hpp"
#include "cli/flags.hpp"
#include "commands/commands.hpp"
#include "lookup/lookup.hpp"
#include "base/output.hpp"
#include "base/text.hpp"

namespace qm {

Status cmdRelease(const Client& c, const Args& args) {
    const Flags f = flags(args);
    if (f.positional.empty()) return fail("usage: quillmast release <project> [--channel C]");
    auto detail = findProject(c, f.positional[0]);
    if (!detail) return std::unexpected(detail.error());

    std::string channel = f.value("channel");
    if (channel.empty()) channel = "default";
    // git only runs once the project is known; a failing git leaves the
    // commit out rather than failing the release.
    std::string sha = gitSHA();
    std::string subject = sha.empty() ? std::string() : gitSubject();

    const auto req = endpoints::newRelease(idText((*detail)["id"]), channel, sha, subject);
    auto reply = endpoints::send(c, req);
    if (!reply) return std::unexpected(reply.error());
    auto release = dataObject(*reply, req.path);
    if (!release) return std::unexpected(release.error());
    if (c.jsonOutput) return emitJSON(**release);

    writeOut("cut release " + visible(fieldText((**release)["version"])) + " (#" +
             visible(idText((**release)["id"])) + ")\n");
    return {};
}

}  // namespace qm
