/*
 * Resolves what the user typed into server records by fetching a list, taking the first entry that
 * matches, and failing with a message that quotes the reference. Projects come first: the detail
 * object that findProject returns is what findEnv, findRelease and findRunbook take as `detail`.
 * findEnv and findRelease search inside that object without a request, while findRunbook and
 * findCurrent each send one of their own.
 */
#include "lookup/lookup.hpp"

#include <string>

#include "api/endpoints.hpp"
#include "api/views.hpp"
#include "base/text.hpp"

namespace qm {
namespace {

// The three texts have equal rank, so list order decides: for "web", an earlier record named "web"
// wins over a later one whose slug is "web".
bool namedBy(const NamedView& record, std::string_view ref) {
    return record.slug() == ref || record.name() == ref || record.id() == ref;
}

}  // namespace

Result<DocumentPart> findProject(const Client& c, std::string_view ref) {
    const auto list = endpoints::projectList();
    QM_TRY(const DocumentPart listReply, endpoints::send(c, list));

    QM_TRY(const std::optional<ProjectView> match,
           dataList<ProjectView>(listReply.value(), list.path).find([&](const ProjectView& p) {
               return namedBy(p, ref);
           }));
    if (!match) return fail("no project " + quote(ref) + " (try: quillmast projects)");

    // The detail is requested by the matched record's id, since `ref` may be a slug or a name.
    // `match` is a view into `listReply`, which therefore has to stay alive up to here.
    const auto detail = endpoints::projectDetail(match->id());
    QM_TRY(const DocumentPart detailReply, endpoints::send(c, detail));
    QM_TRY(const ProjectView project, dataRecord<ProjectView>(detailReply.value(), detail.path));
    // The detail stays in the reply's memory: no copy of it is made.
    return detailReply.part(project.value());
}

Result<EnvironmentView> findEnv(const Value& detail, std::string_view ref) {
    const ProjectView project(detail);
    QM_TRY(const std::optional<EnvironmentView> env,
           project.environments().find([&](const EnvironmentView& e) { return namedBy(e, ref); }));
    if (!env) return fail("no environment " + quote(ref) + " in project " + std::string(project.slug()));
    return *env;
}

Result<ReleaseView> findRelease(const Value& detail, std::string_view ref) {
    const ProjectView project(detail);
    QM_TRY(const std::optional<ReleaseView> release, project.releases().find([&](const ReleaseView& r) {
        // An empty `ref` accepts the first release looked at, so with an empty `ref` the search
        // comes back empty only when there are no releases.
        return ref.empty() || r.version() == ref || r.id() == ref;
    }));
    if (release) return *release;
    if (ref.empty()) return fail("project has no releases — run: quillmast release " + std::string(project.slug()));
    return fail("no release " + quote(ref));
}

Result<DocumentPart> findRunbook(const Client& c, const Value& detail, std::string_view ref,
                                 std::string_view projectRef) {
    const auto list = endpoints::runbookList(ProjectView(detail).id());
    QM_TRY(const DocumentPart reply, endpoints::send(c, list));
    QM_TRY(const std::optional<RunbookView> match,
           dataList<RunbookView>(reply.value(), list.path).find([&](const RunbookView& rb) {
               // Unlike projects and environments, a runbook is not matched by name.
               return rb.slug() == ref || rb.id() == ref;
           }));
    if (!match) return fail("no runbook " + quote(ref) + " (try: quillmast runbooks " + std::string(projectRef) + ")");
    // The runbook stays in the reply's memory: no copy of it is made.
    return reply.part(match->value());
}

Result<std::optional<DocumentPart>> findCurrent(const Client& c, std::string_view projectId, std::string_view envId) {
    const auto list = endpoints::whatsDeployed();
    QM_TRY(const DocumentPart reply, endpoints::send(c, list));
    QM_TRY(const std::optional<CurrentReleaseView> match,
           dataList<CurrentReleaseView>(reply.value(), list.path).find([&](const CurrentReleaseView& e) {
               return e.projectId() == projectId && e.environmentId() == envId;
           }));
    // Nothing deployed is a successful result holding an empty optional, which callers must tell
    // apart from a failed request.
    if (!match) return std::optional<DocumentPart>();
    return std::optional<DocumentPart>(reply.part(match->value()));
}

}  // namespace qm
