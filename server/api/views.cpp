/*
 * Builds the JSON values that describe the sandbox's records, from callers and projects to
 * deployments, log entries and keys. The argument's type picks the view overload, which fills an
 * Object member by member and wraps it in a Value. Small helpers give numbers, times and empty
 * optionals the same form throughout. projectObject, releaseObject and keyObject return the bare
 * Object, so that a richer view can add or drop members before wrapping it.
 */
#include "sandbox/api/views.hpp"

#include <ctime>

#include "base/text.hpp"

namespace sandbox {

using qm::Value;

namespace {

// The value passes through a double, which holds integers exactly up to 2^53 (9007199254740992); a
// larger one may be rounded.
Value num(int64_t v) { return Value(static_cast<double>(v)); }
// An empty optional becomes a default-constructed Value, so the member keeps its place in the
// object instead of disappearing.
Value optNum(const std::optional<int64_t>& v) { return v ? num(*v) : Value(); }
Value optText(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
Value optTime(const std::optional<int64_t>& v) { return v ? Value(timestamp(*v)) : Value(); }

}  // namespace

// Division by 1000 gives the seconds for the calendar fields, and the remainder gives the last
// three digits: 1500 becomes 1970-01-01T00:00:01.500Z.
std::string timestamp(int64_t ms) {
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    // gmtime_r fills the local tm, not a buffer shared by the process, so threads formatting times
    // at once cannot mix their dates.
    gmtime_r(&secs, &tm);
    // 2026-12-17T08:46:19.123Z
    std::string out;
    // tm_year counts from 1900 and tm_mon from 0: December 2026 is held as 126 and 11.
    qm::appendDecimal(out, static_cast<uint64_t>(tm.tm_year + 1900), 4);
    out += '-';
    qm::appendDecimal(out, static_cast<uint64_t>(tm.tm_mon + 1), 2);
    out += '-';
    qm::appendDecimal(out, static_cast<uint64_t>(tm.tm_mday), 2);
    out += 'T';
    qm::appendDecimal(out, static_cast<uint64_t>(tm.tm_hour), 2);
    out += ':';
    qm::appendDecimal(out, static_cast<uint64_t>(tm.tm_min), 2);
    out += ':';
    qm::appendDecimal(out, static_cast<uint64_t>(tm.tm_sec), 2);
    out += '.';
    qm::appendDecimal(out, static_cast<uint64_t>(ms % 1000), 3);
    out += 'Z';
    return out;
}

Value view(const Caller& who) {
    Value::Object o;
    o["account_id"] = num(who.accountId);
    o["account_name"] = who.accountName;
    o["key_id"] = num(who.keyId);
    o["kind"] = who.kind;
    o["role"] = who.role;
    o["deploy_env_scope"] = who.scope;
    return Value(std::move(o));
}

namespace {

Value::Object projectObject(const Project& p) {
    Value::Object o;
    o["id"] = num(p.id);
    o["slug"] = p.slug;
    o["name"] = p.name;
    o["repo_url"] = p.repoUrl;
    o["created_at"] = timestamp(p.createdAt);
    return o;
}

Value::Object releaseObject(const Release& r) {
    Value::Object o;
    o["id"] = num(r.id);
    o["project_id"] = num(r.projectId);
    o["version"] = r.version;
    o["channel"] = r.channel;
    o["commit_sha"] = optText(r.commitSha);
    o["commit_message"] = optText(r.commitMessage);
    o["created_by"] = r.createdBy;
    o["created_at"] = timestamp(r.createdAt);
    return o;
}

}  // namespace

Value view(const Project& p) { return Value(projectObject(p)); }

Value view(const Environment& e) {
    Value::Object o;
    o["id"] = num(e.id);
    o["slug"] = e.slug;
    o["name"] = e.name;
    o["is_production"] = e.production;
    o["project_id"] = num(e.projectId);
    return Value(std::move(o));
}

Value view(const Release& r) { return Value(releaseObject(r)); }

Value view(const ProjectDetail& d) {
    Value::Object o = projectObject(d.project);
    o["environments"] = view(d.environments);
    Value::Array releases;
    for (const auto& r : d.releases) {
        // Releases inside a project need not repeat the project's id.
        Value::Object ro = releaseObject(r);
        // releaseObject returned a fresh Object, so dropping the member here leaves view(Release)
        // as it was.
        ro.erase("project_id");
        releases.push_back(Value(std::move(ro)));
    }
    o["releases"] = Value(std::move(releases));
    return Value(std::move(o));
}

Value view(const Runbook& r) {
    Value::Object o;
    o["id"] = num(r.id);
    o["slug"] = r.slug;
    o["name"] = r.name;
    o["description"] = r.description;
    // An array keeps the parameters in the order the runbook lists them.
    Value::Array params;
    for (const auto& p : r.parameters) {
        Value::Object po;
        po["name"] = p.name;
        po["required"] = p.required;
        po["description"] = p.description;
        params.emplace_back(std::move(po));
    }
    o["parameters"] = std::move(params);
    o["project_id"] = num(r.projectId);
    return Value(std::move(o));
}

Value view(const Deployment& d) {
    Value::Object o;
    o["id"] = num(d.id);
    o["kind"] = d.kind;
    o["state"] = d.state;
    o["project_id"] = num(d.projectId);
    o["project_slug"] = d.projectSlug;
    o["environment_id"] = num(d.environmentId);
    o["environment_slug"] = d.environmentSlug;
    o["release_id"] = optNum(d.releaseId);
    o["version"] = optText(d.version);
    // Only runbook runs carry these three members. For another kind they are left out altogether,
    // whereas release_id and version are there for every kind and merely empty when unset.
    if (d.kind == "runbook") {
        o["runbook_id"] = optNum(d.runbookId);
        o["runbook_slug"] = d.runbookSlug;
        Value::Object params;
        for (const auto& [k, v] : d.params) params[k] = v;
        o["params"] = std::move(params);
    }
    o["created_by"] = d.createdBy;
    o["created_at"] = timestamp(d.createdAt);
    o["started_at"] = optTime(d.startedAt);
    o["finished_at"] = optTime(d.finishedAt);
    o["log_lines"] = num(d.logLines);
    return Value(std::move(o));
}

Value view(const LogEntry& e) {
    Value::Object o;
    o["seq"] = num(e.seq);
    o["line"] = e.line;
    o["ts"] = timestamp(e.ts);
    return Value(std::move(o));
}

Value view(const DeployedEntry& e) {
    Value::Object o;
    o["project_id"] = num(e.projectId);
    o["project_slug"] = e.projectSlug;
    o["environment_id"] = num(e.environmentId);
    o["environment_slug"] = e.environmentSlug;
    o["deployment_id"] = num(e.deploymentId);
    o["release_id"] = num(e.releaseId);
    o["version"] = e.version;
    o["deployed_at"] = timestamp(e.deployedAt);
    o["behind"] = num(e.behind);
    return Value(std::move(o));
}

namespace {

Value::Object keyObject(const KeyRecord& k) {
    Value::Object o;
    o["id"] = num(k.id);
    o["name"] = k.name;
    o["kind"] = k.kind;
    o["role"] = k.role;
    o["deploy_env_scope"] = k.scope;
    o["created_at"] = timestamp(k.createdAt);
    return o;
}

}  // namespace

Value view(const KeyRecord& k) { return Value(keyObject(k)); }

// Shares keyObject with view(KeyRecord), so a member added there shows up in both. The key text
// itself is added only here.
Value view(const MintedKey& k) {
    Value::Object o = keyObject(k.record);
    o["api_key"] = k.key;
    return Value(std::move(o));
}

}  // namespace sandbox
