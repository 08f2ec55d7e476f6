/*
 * Builds the JSON form of the domain's records for replies. Each view overload lists one record's
 * members through record, with small helpers for numbers, times and optional values. Where a
 * larger reply extends a record, a helper returns the bare object first, so that the caller can
 * add or drop members before wrapping it in a JsonTree. Lists go through the template in the
 * header, which calls the overload for each item. The functions keep no state and only read their
 * arguments.
 */
#include "sandbox/api/views.hpp"

#include <ctime>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "sandbox/storage/times.hpp"

namespace sandbox {

using qm::JsonTree;

namespace {

// JSON numbers are doubles here, exact for whole numbers up to 2^53, about 9.007e15. The 15-digit
// ids that parseId accepts stay below that.
JsonTree num(int64_t v) { return JsonTree(static_cast<double>(v)); }
// In these three helpers an absent value gives an empty JsonTree, so the member keeps its place in
// the object instead of vanishing.
JsonTree optNum(const std::optional<int64_t>& v) { return v ? num(*v) : JsonTree(); }
JsonTree optText(const std::optional<std::string>& v) { return v ? JsonTree(*v) : JsonTree(); }
JsonTree optTime(const std::optional<int64_t>& v) { return v ? JsonTree(timestamp(*v)) : JsonTree(); }

// Every record takes this shape: a JSON object of named members. The member
// lists below look alike (ids, slugs, names, times) on purpose: each is one
// record's own shape in the API.
using Member = std::pair<std::string_view, JsonTree>;
// The items of an initializer_list are const, so each value is copied into the object, even one
// that was moved into the list.
JsonTree::Object record(std::initializer_list<Member> members) {
    JsonTree::Object o;
    for (const auto& [name, value] : members) o.emplace(name, value);
    return o;
}

}  // namespace

// Builds the text by hand in fixed order, so it does not depend on the locale.
std::string timestamp(int64_t ms) {
    const std::tm tm = utcFields(ms);
    // 2026-12-17T08:46:19.123Z
    std::string out;
    appendDate(out, tm, '-');
    out += 'T';
    qm::appendDecimal(out, static_cast<uint64_t>(tm.tm_hour), 2);
    out += ':';
    qm::appendDecimal(out, static_cast<uint64_t>(tm.tm_min), 2);
    out += ':';
    qm::appendDecimal(out, static_cast<uint64_t>(tm.tm_sec), 2);
    out += '.';
    // std::tm holds whole seconds only, so the milliseconds come from ms itself: 45007 leaves a
    // remainder of 7, written with width 3 as 007.
    qm::appendDecimal(out, static_cast<uint64_t>(ms % 1000), 3);
    out += 'Z';
    return out;
}

// Describes the caller's own key. The key's name, which the deployment logs use, is not among the
// members.
JsonTree view(const Caller& who) {
    return JsonTree(record({{"account_id", num(who.accountId)},
                            {"account_name", who.accountName},
                            {"key_id", num(who.keyId)},
                            {"kind", who.kind},
                            {"role", who.role},
                            {"deploy_env_scope", who.scope}}));
}

namespace {

// Returns the object unwrapped because the ProjectDetail view adds environments and releases to
// it.
JsonTree::Object projectObject(const Project& p) {
    return record({{"id", num(p.id)},
                   {"slug", p.slug},
                   {"name", p.name},
                   {"repo_url", p.repoUrl},
                   {"created_at", timestamp(p.createdAt)}});
}

// Includes project_id, which the ProjectDetail view takes out again. A member added here shows up
// in both forms.
JsonTree::Object releaseObject(const Release& r) {
    return record({{"id", num(r.id)},
                   {"project_id", num(r.projectId)},
                   {"version", r.version},
                   {"channel", r.channel},
                   {"commit_sha", optText(r.commitSha)},
                   {"commit_message", optText(r.commitMessage)},
                   {"created_by", r.createdBy},
                   {"created_at", timestamp(r.createdAt)}});
}

}  // namespace

JsonTree view(const Project& p) { return JsonTree(projectObject(p)); }

JsonTree view(const Environment& e) {
    return JsonTree(record({{"id", num(e.id)},
                            {"slug", e.slug},
                            {"name", e.name},
                            {"is_production", e.production},
                            {"project_id", num(e.projectId)}}));
}

JsonTree view(const Release& r) { return JsonTree(releaseObject(r)); }

JsonTree view(const ProjectDetail& d) {
    JsonTree::Object o = projectObject(d.project);
    // The list template turns each environment into its full form, so these keep their project_id,
    // unlike the releases below.
    o["environments"] = view(d.environments);
    JsonTree::Array releases;
    for (const auto& r : d.releases) {
        // Releases inside a project need not repeat the project's id.
        JsonTree::Object ro = releaseObject(r);
        // Works on this release's own copy of the object; a release viewed alone still has the
        // member.
        ro.erase("project_id");
        releases.push_back(JsonTree(std::move(ro)));
    }
    o["releases"] = JsonTree(std::move(releases));
    return JsonTree(std::move(o));
}

JsonTree view(const Runbook& r) {
    // A runbook without parameters gets an empty array, so clients can loop over it without a
    // check.
    JsonTree::Array params;
    for (const auto& p : r.parameters) {
        params.emplace_back(record({{"name", p.name}, {"required", p.required}, {"description", p.description}}));
    }
    return JsonTree(record({{"id", num(r.id)},
                            {"slug", r.slug},
                            {"name", r.name},
                            {"description", r.description},
                            {"parameters", std::move(params)},
                            {"project_id", num(r.projectId)}}));
}

// The optional members separate the stages of a deployment: started_at has no value until it
// starts and finished_at none until it ends, yet both names are present from the beginning.
JsonTree view(const Deployment& d) {
    JsonTree::Object o = record({{"id", num(d.id)},
                                 {"kind", d.kind},
                                 {"state", d.state},
                                 {"project_id", num(d.projectId)},
                                 {"project_slug", d.projectSlug},
                                 {"environment_id", num(d.environmentId)},
                                 {"environment_slug", d.environmentSlug},
                                 {"release_id", optNum(d.releaseId)},
                                 {"version", optText(d.version)},
                                 {"created_by", d.createdBy},
                                 {"created_by_key_id", optNum(d.createdByKey)},
                                 {"created_at", timestamp(d.createdAt)},
                                 {"started_at", optTime(d.startedAt)},
                                 {"finished_at", optTime(d.finishedAt)},
                                 {"log_lines", num(d.logLines)}});
    // Only runbook runs have these three members. For other kinds they are left out altogether,
    // unlike the optional members above.
    if (d.kind == "runbook") {
        o["runbook_id"] = optNum(d.runbookId);
        o["runbook_slug"] = d.runbookSlug;
        // Filled even when the run had no parameters, so params is then an empty object.
        JsonTree::Object params;
        for (const auto& [k, v] : d.params) params[k] = v;
        o["params"] = std::move(params);
    }
    return JsonTree(std::move(o));
}

JsonTree view(const LogEntry& e) {
    return JsonTree(record({{"seq", num(e.seq)}, {"line", e.line}, {"ts", timestamp(e.ts)}}));
}

// Uses num for release_id, where a Deployment needs optNum: whatsDeployed lists an environment
// only once its release has been found. behind is the count it got from releasesAfter.
JsonTree view(const DeployedEntry& e) {
    return JsonTree(record({{"project_id", num(e.projectId)},
                            {"project_slug", e.projectSlug},
                            {"environment_id", num(e.environmentId)},
                            {"environment_slug", e.environmentSlug},
                            {"deployment_id", num(e.deploymentId)},
                            {"release_id", num(e.releaseId)},
                            {"version", e.version},
                            {"deployed_at", timestamp(e.deployedAt)},
                            {"behind", num(e.behind)}}));
}

namespace {

// Holds no key text, so whatever is built from a KeyRecord alone, such as the key list, cannot
// show it.
JsonTree::Object keyObject(const KeyRecord& k) {
    return record({{"id", num(k.id)},
                   {"name", k.name},
                   {"kind", k.kind},
                   {"role", k.role},
                   {"deploy_env_scope", k.scope},
                   {"created_at", timestamp(k.createdAt)}});
}

}  // namespace

JsonTree view(const KeyRecord& k) { return JsonTree(keyObject(k)); }

// Shares keyObject with the plain record, so a client reads a new key's members just as it reads
// those in the list.
JsonTree view(const MintedKey& k) {
    JsonTree::Object o = keyObject(k.record);
    // The one place in these views where the key text itself enters a reply.
    o["api_key"] = k.key;
    return JsonTree(std::move(o));
}

}  // namespace sandbox
