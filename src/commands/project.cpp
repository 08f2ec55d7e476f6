// `project` and `runbooks`: the two read-only views of one project.
#include <algorithm>
#include <span>

#include "api/endpoints.hpp"
#include "api/reply.hpp"
#include "base/output.hpp"
#include "base/text.hpp"
#include "commands/commands.hpp"
#include "lookup/lookup.hpp"

namespace qm {

namespace {
constexpr size_t kReleasesShown = 5;
}

Status cmdProject(const Context& c, const Args& args) {
    // No option parsing: the first word is the reference whatever it looks like.
    if (args.empty()) return fail("usage: quillmast project <slug|id>");
    QM_TRY(const Value p, findProject(c.api, args[0]));
    if (c.json) return emitJSON(p);

    const auto& envs = itemList(p["environments"]);
    const auto& allReleases = itemList(p["releases"]);
    const std::span<const Value> releases(allReleases.data(), std::min(allReleases.size(), kReleasesShown));
    // Check the shape before printing, so a bad reply prints no half view.
    const std::string path = endpoints::projectDetail(idText(p["id"])).path;
    QM_TRY(requireObjects(envs, path, "environments"));
    QM_TRY(requireObjects(releases, path, "releases"));

    writeOut(visible(fieldText(p["name"])) + " (#" + visible(idText(p["id"])) + ")  repo: " +
             visible(fieldText(p["repo_url"])) + "\n");
    writeOut("environments:\n");
    for (const Value& e : envs) {
        const Value& prod = e["is_production"];
        bool isProd = prod.isBool() && prod.asBool();
        writeOut("  " + visible(fieldText(e["slug"])) + (isProd ? " (prod)" : "") + "\n");
    }
    writeOut("releases (newest first):\n");
    for (const Value& r : releases)
        writeOut("  " + visible(fieldText(r["version"])) + "  [" + visible(fieldText(r["channel"])) + "]\n");
    return {};
}

Status cmdRunbooks(const Context& c, const Args& args) {
    if (args.empty()) return fail("usage: quillmast runbooks <project>");
    QM_TRY(const Value detail, findProject(c.api, args[0]));

    const auto req = endpoints::runbookList(idText(detail["id"]));
    QM_TRY(const Value reply, endpoints::send(c.api, req));
    if (c.json) return emitJSON(reply["data"]);

    QM_TRY(const std::span<const Value> runbooks, objectList(reply, "data", req.path));
    for (const Value& rb : runbooks) {
        const Value& params = rb["parameters"];
        size_t count = params.isArray() ? params.asArray().size() : 0;
        std::string suffix = count ? "  (" + std::to_string(count) + " param)" : "";
        writeOut(padRight(visible(fieldText(rb["slug"])), 24) + " " + visible(fieldText(rb["name"])) + suffix +
                 "\n");
    }
    return {};
}

}  // namespace qm
