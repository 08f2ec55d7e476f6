#pragma once
// Turning the user's project, environment, release and runbook references
// into the server's records (read through the views of api/views.hpp). A
// reference equals a record when the text of one of its members has exactly
// the same bytes: no trimming, no case folding.
#include <optional>
#include <string_view>

#include "api/client.hpp"
#include "api/views.hpp"
#include "base/error.hpp"
#include "json/json.hpp"

namespace qm {

// Finds the first project of the list whose slug, name or id text equals
// `ref` and returns that project's detail object (the reply's "data"), kept
// in the reply it came in.
Result<DocumentPart> findProject(const Client& c, std::string_view ref);

// The first environment of `detail` whose slug, name or id text equals `ref`.
// The view reads into `detail`.
Result<EnvironmentView> findEnv(const Value& detail, std::string_view ref);

// The first release of `detail` whose version or id text equals `ref`; with
// an empty `ref`, the first release (the server lists the newest first). The
// view reads into `detail`.
Result<ReleaseView> findRelease(const Value& detail, std::string_view ref);

// Fetches the runbooks of the project `detail` and returns the first whose
// slug or id text equals `ref`. `projectRef`, the project as the user named
// it, goes into the message when there is none. The runbook is kept in the
// reply it came in.
Result<DocumentPart> findRunbook(const Client& c, const Value& detail, std::string_view ref,
                                 std::string_view projectRef);

// Asks what runs now in every environment and returns the entry of the
// environment `envId` of the project `projectId` (both id texts), kept in
// the reply it came in; none when nothing was ever deployed there.
Result<std::optional<DocumentPart>> findCurrent(const Client& c, std::string_view projectId, std::string_view envId);

}  // namespace qm
