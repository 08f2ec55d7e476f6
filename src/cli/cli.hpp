#pragma once
// The front end: texts, the three simple listings and the whole run.
#include <span>
#include <string>
#include <string_view>

#include "api/client.hpp"

namespace qm {

extern const std::string_view kUsage;
extern const std::string_view kVersionLine;

Status printWhoami(const Value& envelope);
Status printProjects(const Value& envelope);
Status printWhatsDeployed(const Value& envelope);

// Runs one invocation and returns the exit status: 0 ok, 1 a deployment
// ended failed or cancelled, 2 any other error.
int run(std::span<const std::string> args);

}  // namespace qm
