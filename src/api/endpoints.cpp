#include "api/endpoints.hpp"

namespace qm::endpoints {
namespace {

std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out += p;
    return out;
}

Request get(std::string path) { return {"GET", std::move(path), std::nullopt}; }

Request post(std::string path, Value::Object body) {
    return {"POST", std::move(path), Value(std::move(body))};
}

}  // namespace

Request whoami() { return get("/api/v1/whoami"); }

Request projectList() { return get("/api/v1/projects"); }

Request projectDetail(std::string_view projectId) { return get(join({"/api/v1/projects/", projectId})); }

Request newRelease(std::string_view projectId, std::string_view channel, std::string_view sha,
                   std::string_view message) {
    Value::Object body{{"channel", Value(channel)}};
    if (!sha.empty()) {
        body.emplace("commit_sha", Value(sha));
        body.emplace("commit_message", Value(message));
    }
    return post(join({"/api/v1/projects/", projectId, "/releases"}), std::move(body));
}

Request newDeployment(std::string_view releaseId, std::string_view envId) {
    return post("/api/v1/deployments", {{"release_id", Value(releaseId)}, {"environment_id", Value(envId)}});
}

Request rollback(std::string_view projectId, std::string_view envId) {
    return post("/api/v1/rollback", {{"project_id", Value(projectId)}, {"environment_id", Value(envId)}});
}

Request deployment(std::string_view deploymentId) {
    return get(join({"/api/v1/deployments/", deploymentId}));
}

Request logBatch(std::string_view deploymentId, std::string_view after) {
    return get(join({"/api/v1/deployments/", deploymentId, "/logs?after=", after}));
}

Request runbookList(std::string_view projectId) {
    return get(join({"/api/v1/runbooks?project_id=", projectId}));
}

Request runbookRun(std::string_view runbookId, std::string_view envId,
                   const std::map<std::string, std::string>& params) {
    Value::Object p;
    for (const auto& [k, v] : params) p.emplace(k, Value(v));
    return post(join({"/api/v1/runbooks/", runbookId, "/run"}),
                {{"environment_id", Value(envId)}, {"params", Value(std::move(p))}});
}

Request whatsDeployed() { return get("/api/v1/whats-deployed"); }

}  // namespace qm::endpoints
