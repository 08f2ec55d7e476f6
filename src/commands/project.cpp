// `project`: the read-only view of one project.
#include "api/views.hpp"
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
    if (args.empty()) return fail(c.usage());
    QM_TRY(const DocumentPart detailPart, findProject(c.api, args[0]));
    const Value& detail = detailPart.value();
    if (c.json) return c.emitJSON(detail);

    const ProjectView p(detail);
    // Check the shape before printing, so a bad reply prints no half view.
    QM_TRY(const Records<EnvironmentView> envs, p.environments().checked());
    QM_TRY(const Records<ReleaseView> releases, p.releases().checked(kReleasesShown));

    c.out(visible(p.name()) + " (#" + visible(p.id()) + ")  repo: " + visible(p.repoUrl()) + "\n");
    c.out("environments:\n");
    for (const EnvironmentView e : envs) c.out("  " + visible(e.slug()) + (e.isProduction() ? " (prod)" : "") + "\n");
    c.out("releases (newest first):\n");
    for (const ReleaseView r : releases) c.out("  " + visible(r.version()) + "  [" + visible(r.channel()) + "]\n");
    return {};
}

}  // namespace qm
