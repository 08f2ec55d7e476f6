#pragma once
// Every request the program makes, built in one place. Paths are plain
// joins of fixed texts and values (nothing is escaped or checked); bodies
// are JSON objects of text members. Callers pass ids already converted with
// idText, or a deployment id exactly as the user typed it.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "base/json.hpp"

namespace qm::endpoints {

struct Request {
    std::string method;
    std::string path;
    std::optional<Value> body;  // POST only
};

Request whoami();
Request projectList();
Request projectDetail(std::string_view projectId);
// "commit_sha" and "commit_message" are sent only when `sha` is not empty.
Request newRelease(std::string_view projectId, std::string_view channel, std::string_view sha,
                   std::string_view message);
Request newDeployment(std::string_view releaseId, std::string_view envId);
Request rollback(std::string_view projectId, std::string_view envId);
Request deployment(std::string_view deploymentId);
Request logBatch(std::string_view deploymentId, std::string_view after);
Request runbookList(std::string_view projectId);
Request runbookRun(std::string_view runbookId, std::string_view envId,
                   const std::map<std::string, std::string>& params);
Request whatsDeployed();

// Makes the request through the client's exchange.
inline Result<Value> send(const Client& c, const Request& r) { return c.doRequest(r.method, r.path, r.body); }

}  // namespace qm::endpoints
