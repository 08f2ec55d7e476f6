#pragma once
// Every command, one function each. A command parses its own arguments,
// prints its own output (text, or JSON with --json) and returns an error
// or none; main alone prints errors and picks the exit code.
#include <string>

#include "base/env.hpp"
#include "commands/context.hpp"

namespace qm {

// listings.cpp
Status cmdWhoami(const Context& c, const Args& args);
Status cmdProjects(const Context& c, const Args& args);
Status cmdWhatsDeployed(const Context& c, const Args& args);
// login.cpp
Status cmdLogin(const Context& c, const Args& args);
// Stores `server` and `apiKey` in the configuration file; prints "saved <path>".
Status cmdLogin(Output& output, const std::string& server, const std::string& apiKey, const Getenv& env = processEnv);
// project.cpp
Status cmdProject(const Context& c, const Args& args);
// release.cpp
Status cmdRelease(const Context& c, const Args& args);
// deploy.cpp
Status cmdDeploy(const Context& c, const Args& args);
Status cmdRollback(const Context& c, const Args& args);
// status.cpp
Status cmdStatus(const Context& c, const Args& args);
// logs.cpp
Status cmdLogs(const Context& c, const Args& args);
// runbook.cpp
Status cmdRunbooks(const Context& c, const Args& args);
Status cmdRunbook(const Context& c, const Args& args);

}  // namespace qm
