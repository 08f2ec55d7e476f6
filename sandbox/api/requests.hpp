#pragma once
// Request bodies and query values, checked for form and turned into the
// domain's typed requests. Every refusal here is a 400 whose text says
// which member is wrong and how.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "sandbox/domain/requests.hpp"

namespace sandbox {

template <class T>
using Parsed = std::expected<T, std::string>;

// Ids are written one way only: decimal digits without a leading zero, at
// most 15 of them.
std::optional<int64_t> parseId(std::string_view s);

// An id from a path segment or query value; a "no such ..." message quotes
// it as sent.
Ref textRef(std::string_view text);

// The body of a POST that takes one: a JSON object.
Parsed<qm::Document> parseBody(std::string_view body);

Parsed<NewRelease> newRelease(const qm::Value& body);
Parsed<NewDeployment> newDeployment(const qm::Value& body);
Parsed<RollbackRequest> rollbackRequest(const qm::Value& body);
Parsed<RunbookRunRequest> runbookRun(const qm::Value& body);

// The "after" cursor of a log batch: absent or empty is 0.
Parsed<int64_t> afterCursor(const std::optional<std::string>& value);

// The history filter from a query: project_id, environment_id, release_id,
// state, created_by, before, after and limit (1 to 100, 50 if not given).
Parsed<DeploymentFilter> deploymentFilter(std::string_view query);

}  // namespace sandbox
