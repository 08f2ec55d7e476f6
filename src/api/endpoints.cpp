/*
 * Builds each request as plain data (method, path, optional JSON body) and sends nothing itself.
 * Values bound for a path or a query string go through one encoder first, while values bound for a
 * body go into the JSON tree as they are. Two small helpers finish the request, so a GET here
 * carries no body and a POST carries one.
 */
#include "api/endpoints.hpp"

#include "base/text.hpp"

namespace qm::endpoints {
namespace {

// The range test takes controls, space, DEL and every byte of a multi-byte UTF-8 character, so the
// switch only has to list printable ASCII.
bool mustEncode(unsigned char c, bool query) {
    if (c <= 0x20 || c >= 0x7f) return true;
    switch (c) {
        case '%':
        case '/':
        case '?':
        case '#':
        case '"':
        case '<':
        case '>':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '`':
        case '{':
        case '|':
        case '}': return true;
        // These separate or alter parameters inside a query string only, so "a+b" is left alone as
        // a path segment but has its plus sign encoded as a query value.
        case '&':
        case '=':
        case '+': return query;
        default: return false;
    }
}

// The dot test looks at the whole value because mustEncode lets dots through: "v1.2" keeps its
// dot, and only a value that is exactly "." or ".." is rewritten.
std::string encode(std::string_view value, bool query) {
    // A dot segment would be resolved away by whoever normalises the path.
    if (!query && (value == "." || value == "..")) return value.size() == 1 ? "%2E" : "%2E%2E";
    return percentEncode(value, [query](unsigned char c) { return mustEncode(c, query); });
}

Request get(std::string path) { return {"GET", std::move(path), std::nullopt}; }

Request post(std::string path, JsonTree::Object body) { return {"POST", std::move(path), JsonTree(std::move(body))}; }

}  // namespace

std::string pathSegment(std::string_view value) { return encode(value, false); }
std::string queryValue(std::string_view value) { return encode(value, true); }

Request whoami() { return get("/api/v1/whoami"); }

Request projectList() { return get("/api/v1/projects"); }

Request projectDetail(std::string_view projectId) { return get(concat({"/api/v1/projects/", pathSegment(projectId)})); }

Request newRelease(std::string_view projectId, std::string_view channel, std::string_view sha,
                   std::string_view message) {
    JsonTree::Object body{{"channel", JsonTree(channel)}};
    // Only the sha decides: with one given, an empty message is still added to the body.
    if (!sha.empty()) {
        body.emplace("commit_sha", JsonTree(sha));
        body.emplace("commit_message", JsonTree(message));
    }
    return post(concat({"/api/v1/projects/", pathSegment(projectId), "/releases"}), std::move(body));
}

Request newDeployment(std::string_view releaseId, std::string_view envId) {
    return post("/api/v1/deployments", {{"release_id", JsonTree(releaseId)}, {"environment_id", JsonTree(envId)}});
}

Request rollback(std::string_view projectId, std::string_view envId) {
    return post("/api/v1/rollback", {{"project_id", JsonTree(projectId)}, {"environment_id", JsonTree(envId)}});
}

Request deployment(std::string_view deploymentId) {
    return get(concat({"/api/v1/deployments/", pathSegment(deploymentId)}));
}

Request logBatch(std::string_view deploymentId, std::string_view after) {
    return get(concat({"/api/v1/deployments/", pathSegment(deploymentId), "/logs?after=", queryValue(after)}));
}

Request runbookList(std::string_view projectId) {
    return get(concat({"/api/v1/runbooks?project_id=", queryValue(projectId)}));
}

Request runbookRun(std::string_view runbookId, std::string_view envId,
                   const std::map<std::string, std::string>& params) {
    JsonTree::Object p;
    // Map keys are unique, so no parameter can displace another; an empty map still sends
    // "params", as an empty object.
    for (const auto& [k, v] : params) p.emplace(k, JsonTree(v));
    return post(concat({"/api/v1/runbooks/", pathSegment(runbookId), "/run"}),
                {{"environment_id", JsonTree(envId)}, {"params", JsonTree(std::move(p))}});
}

Request whatsDeployed() { return get("/api/v1/whats-deployed"); }

}  // namespace qm::endpoints
