#pragma once
// The server-backed commands. Each takes the words after its command word
// and returns an error or none; main alone prints errors.
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/endpoints.hpp"

namespace qm {

using Args = std::vector<std::string>;

Status cmdProject(const Client& c, const Args& args);
Status cmdRunbooks(const Client& c, const Args& args);
Status cmdRelease(const Client& c, const Args& args);
Status cmdDeploy(const Client& c, const Args& args);
Status cmdRollback(const Client& c, const Args& args);
Status cmdStatus(const Client& c, const Args& args);
Status cmdLogs(const Client& c, const Args& args);
Status cmdRunbook(const Client& c, const Args& args);

// States compare as exact text: "Failed" is not terminal.
bool isFailureState(const std::string& state);   // failed, cancelled
bool isTerminalState(const std::string& state);  // succeeded or a failure state

// Sends a request that creates a deployment (deploy, rollback, runbook run)
// and returns the new deployment's id text.
Result<std::string> startDeployment(const Client& c, const endpoints::Request& create);

// Reports a deployment's state, polling every 3 s until it ends when `wait`.
Status finish(const Client& c, const std::string& id, bool wait);

// The HEAD commit's id and subject line, read with git in the current
// directory; the empty text when git is missing or fails.
std::string gitSHA();
std::string gitSubject();

}  // namespace qm
