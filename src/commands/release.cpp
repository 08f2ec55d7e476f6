// `release`: cuts a release of a project, recording the local HEAD commit.
// With --reuse, a release that already records HEAD on the channel is
// reported instead; with --dry-run, the plan is printed instead.
#include "api/endpoints.hpp"
#include "api/views.hpp"
#include "base/output.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "commands/commands.hpp"
#include "commands/flags.hpp"
#include "commands/git.hpp"
#include "commands/handoff.hpp"
#include "commands/lifecycle.hpp"
#include "commands/plan.hpp"
#include "lookup/lookup.hpp"

namespace qm {

namespace {

// The newest release on `channel` when it records the commit `sha`. A
// server that sends no commit with its releases has none.
Result<std::optional<ReleaseView>> releaseOf(const Value& detail, std::string_view channel, std::string_view sha) {
    if (sha.empty()) return std::nullopt;
    QM_TRY(const std::optional<ReleaseView> newest,
           ProjectView(detail).releases().find([&](const ReleaseView& r) { return r.channel() == channel; }));
    if (newest && newest->commitSha() == sha) return newest;
    return std::nullopt;
}

// "release v3 already records 0123abc on default"
std::string recordsLine(const ReleaseView& r, std::string_view sha, std::string_view channel) {
    return concat(
        {"release ", visible(r.version()), " already records ", visible(sha.substr(0, 7)), " on ", visible(channel)});
}

// The command once its arguments are read, in the context runContext gives.
Status cutRelease(const Context& c, const Flags& f, Results& r) {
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

    std::optional<ReleaseView> reused;
    if (f.has("reuse")) {
        QM_TRY(reused, releaseOf(detail, channel, sha));
    }
    const auto req = endpoints::newRelease(ProjectView(detail).id(), channel, sha, subject);
    if (dryRun(c)) {
        std::string headline = concat(
            {"release ", visible(ProjectView(detail).slug()), " on channel ", visible(channel)});
        headline += sha.empty() ? ", without a commit (git gave no HEAD)"
                                : concat({" from commit ", visible(sha.substr(0, 7)), " ", quote(subject)});
        Plan plan{std::move(headline), {}, {}, reused ? nullptr : &req};
        plan.records.emplace("project", recordOf(detail, {"environments", "releases"}));
        if (reused) {
            plan.details.push_back(concat({"--reuse: ", recordsLine(*reused, sha, channel)}));
            plan.records.emplace("release", recordOf(reused->value()));
        }
        return printPlan(c, plan);
    }
    if (reused) {
        if (c.json) return c.emitJSON(reused->value());
        c.out(concat({recordsLine(*reused, sha, channel), "; nothing was sent\n"}));
        return {};
    }

    QM_TRY(const DocumentPart replyPart, endpoints::send(c.api, req));
    const Value& reply = replyPart.value();
    auto record = dataRecord<ReleaseView>(reply, req.path);
    if (!record) return std::unexpected(unreadChange(std::move(record.error())));
    const ReleaseView release = *record;
    r = releaseResults(ProjectView(detail).slug(), release.id(), release.version(), channel, sha);
    if (c.json) return c.emitJSON(release.value());

    c.out("cut release " + visible(release.version()) + " (#" + visible(release.id()) + ")\n");
    return {};
}

}  // namespace

Status cmdRelease(const Context& c, const Args& args) {
    QM_TRY(
        const Flags f,
        flags(c, args, {.positional = 1, .options = {"channel", "outputs"}, .switches = {"dry-run", "reuse", "ci"}}));
    if (f.positional.empty()) return fail(c.usage());
    Results r;
    return handOn(c, handoff(c, f, ciAsked(f, c.env)), r, cutRelease(runContext(c, f), f, r));
}

}  // namespace qm
