#include "lookup/lookup.hpp"

#include <string>

#include "api/endpoints.hpp"
#include "api/reply.hpp"
#include "base/text.hpp"

namespace qm {
namespace {

bool namedBy(const Value& record, std::string_view ref) {
    return fieldText(record["slug"]) == ref || fieldText(record["name"]) == ref ||
           idText(record["id"]) == ref;
}

// The path a detail was fetched from, for messages about its members.
std::string detailPath(const Value& detail) { return endpoints::projectDetail(idText(detail["id"])).path; }

}  // namespace

Result<Value> findProject(const Client& c, std::string_view ref) {
    const auto list = endpoints::projectList();
    QM_TRY(const Value listReply, endpoints::send(c, list));

    // Elements after the match are not looked at.
    const Value* match = nullptr;
    for (const Value& p : itemList(listReply["data"])) {
        if (!p.isObject()) return std::unexpected(notAnObject(list.path, "data"));
        if (namedBy(p, ref)) {
            match = &p;
            break;
        }
    }
    if (!match) return fail("no project " + quote(ref) + " (try: quillmast projects)");

    const auto detail = endpoints::projectDetail(idText((*match)["id"]));
    QM_TRY(Value detailReply, endpoints::send(c, detail));
    QM_TRY(const Value* data, dataObject(detailReply, detail.path));
    // The detail stays in the reply's memory: no copy of it is made.
    return keepPart(std::move(detailReply), *data);
}

Result<const Value*> findEnv(const Value& detail, std::string_view ref) {
    for (const Value& e : itemList(detail["environments"])) {
        if (!e.isObject()) return std::unexpected(notAnObject(detailPath(detail), "environments"));
        if (namedBy(e, ref)) return &e;
    }
    return fail("no environment " + quote(ref) + " in project " + fieldText(detail["slug"]));
}

Result<const Value*> findRelease(const Value& detail, std::string_view ref) {
    for (const Value& r : itemList(detail["releases"])) {
        if (!r.isObject()) return std::unexpected(notAnObject(detailPath(detail), "releases"));
        if (ref.empty()) return &r;
        if (fieldText(r["version"]) == ref || idText(r["id"]) == ref) return &r;
    }
    if (ref.empty())
        return fail("project has no releases — run: quillmast release " + fieldText(detail["slug"]));
    return fail("no release " + quote(ref));
}

}  // namespace qm
