#pragma once
// Every request the program makes, built in one place. Paths join fixed
// texts and values; each value stays one path segment or one query value
// (see pathSegment, queryValue), so the server sees, once decoded, exactly
// the id that was typed or received. Bodies are JSON objects of text
// members. Callers pass ids already converted with idText, or a deployment
// id exactly as the user typed it.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "json/json.hpp"

namespace qm::endpoints {

// A value as one path segment: percent-encodes "%", "/", "?", "#", what a
// request target cannot carry (controls, space, non-ASCII, quotes...), and
// the dots of a "." or ".." segment. Nothing is checked or refused.
std::string pathSegment(std::string_view value);
// A value as one query value: as pathSegment, plus "&", "=" and "+".
std::string queryValue(std::string_view value);

struct Request {
    std::string method;
    std::string path;
    std::optional<JsonTree> body;  // POST only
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

// Makes the request through the client's exchange, within `timeLimitMs`
// when that is under the usual 60 s (0: 60 s).
inline Result<DocumentPart> send(const Client& c, const Request& r, long timeLimitMs = 0) {
    return c.doRequest(r.method, r.path, r.body ? std::optional<Value>(r.body->view()) : std::nullopt, timeLimitMs);
}

}  // namespace qm::endpoints
