#pragma once
// The life of a deployment as the commands see it: deploy, rollback and
// runbook start one; they and `status` end by reporting it through `finish`.
#include <string>

#include "api/endpoints.hpp"
#include "commands/context.hpp"

namespace qm {

// States compare as exact text: "Failed" is not terminal.
bool isFailureState(const std::string& state);   // failed, cancelled
bool isTerminalState(const std::string& state);  // succeeded or a failure state

// The deployment #ID STATE error that gives exit status 1.
Error deploymentFailed(const std::string& id, const std::string& state);

// Sends a request that creates a deployment (deploy, rollback, runbook run)
// and returns the new deployment's id text.
Result<std::string> startDeployment(const Context& c, const endpoints::Request& create);

// Reports a deployment's state, polling every 3 s until it ends when `wait`.
Status finish(const Context& c, const std::string& id, bool wait);

}  // namespace qm
