/*
 * Turns JSON bodies and query strings into typed requests, or into a refusal text for the client.
 * A body goes through parseBody first, because the member lookups under the request builders need
 * an object at the root; the builders then take members one by one and stop at the first refusal.
 * Ids are only checked for form: one that cannot name a record still yields a Ref, with no number
 * in it, so that the domain can answer. Query strings are checked for unknown names before any
 * value is read.
 */
#include "sandbox/api/requests.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/error.hpp"
#include "sandbox/http/target.hpp"

namespace sandbox {

using qm::Value;

namespace {

// Ids travel as JSON text (as quillmast sends them) or as JSON numbers.
// A number is an id below 2^53; from there on doubles skip integers, so
// 9007199254740993 would silently name record 9007199254740992.
constexpr double kLargestIdNumber = 9007199254740992.0;

std::string memberName(std::string_view name) { return "member \"" + std::string(name) + "\""; }

// The result points into body, so it must not outlive it. Null means the name is absent; a member
// of the wrong kind is still returned, and the callers check its kind.
const Value* member(const Value& body, std::string_view name) {
    const auto& obj = body.asObject();
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &it->second;
}

// An id member. A value of the right kind that cannot name a record (0,
// 1.5, "abc") is a reference to nothing, which the domain answers with 404.
Parsed<Ref> idMember(const Value& body, std::string_view name) {
    const Value* v = member(body, name);
    if (!v) return std::unexpected("missing " + memberName(name));
    if (v->isString()) {
        auto id = parseId(v->asString());
        // A usable id keeps its plain text, while any other text is quoted for display: 42 stays
        // 42, but 007 has no id and is shown in quotes.
        return Ref{id, id ? std::string(v->asString()) : qm::quotedJSON(v->asString())};
    }
    if (v->isNumber()) {
        double d = v->asNumber();
        // This must come before the cast below, since converting a double outside the range of
        // int64_t is undefined. Taking the absolute value refuses huge negative numbers too.
        if (std::fabs(d) >= kLargestIdNumber) {
            return std::unexpected(memberName(name) + " is too large to be an id");
        }
        // 7.0 passes as id 7; 0, -3 and 1.5 fall through to a Ref without an id.
        if (d >= 1 && std::floor(d) == d) {
            auto id = static_cast<int64_t>(d);
            return Ref{id, std::to_string(id)};
        }
        return Ref{std::nullopt, qm::writeCompact(*v)};
    }
    return std::unexpected(memberName(name) + " must be an id (a JSON text or number)");
}

// An optional text member.
Parsed<std::optional<std::string>> textMember(const Value& body, std::string_view name) {
    // Absence gives an empty optional, which is a success; a JSON null is present but not a text,
    // so it is refused.
    const Value* v = member(body, name);
    if (!v) return std::optional<std::string>();
    if (!v->isString()) return std::unexpected(memberName(name) + " must be a JSON text");
    return std::optional<std::string>(v->asString());
}

}  // namespace

std::optional<int64_t> parseId(std::string_view s) {
    // Fifteen digits reach at most 999999999999999, which fits int64_t and stays below 2^53.
    // Refusing a leading zero rules out 0 itself and leaves each id a single spelling.
    if (s.empty() || s.size() > 15 || s[0] == '0') return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

Ref textRef(std::string_view text) { return Ref{parseId(text), qm::quotedJSON(text)}; }

Parsed<qm::Document> parseBody(std::string_view body) {
    // The search also gives npos for an empty body, so empty and blank bodies share this refusal.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return std::unexpected("request body is empty; send a JSON object");
    }
    auto parsed = qm::parseJSON(body);
    if (!parsed) return std::unexpected("request body is not valid JSON");
    if (!parsed->root().isObject()) return std::unexpected("request body must be a JSON object");
    return std::move(*parsed);
}

Parsed<NewRelease> newRelease(const Value& body) {
    QM_TRY(auto channel, textMember(body, "channel"));
    // Only absence is refused here; an empty channel text passes on.
    if (!channel) return std::unexpected("missing " + memberName("channel"));
    QM_TRY(auto sha, textMember(body, "commit_sha"));
    QM_TRY(auto message, textMember(body, "commit_message"));
    return NewRelease{std::move(*channel), std::move(sha), std::move(message)};
}

Parsed<NewDeployment> newDeployment(const Value& body) {
    QM_TRY(auto env, idMember(body, "environment_id"));
    QM_TRY(auto release, idMember(body, "release_id"));
    return NewDeployment{std::move(env), std::move(release)};
}

Parsed<RollbackRequest> rollbackRequest(const Value& body) {
    QM_TRY(auto env, idMember(body, "environment_id"));
    QM_TRY(auto project, idMember(body, "project_id"));
    return RollbackRequest{std::move(env), std::move(project)};
}

Parsed<RunbookRunRequest> runbookRun(const Value& body) {
    QM_TRY(auto env, idMember(body, "environment_id"));
    const Value* params = member(body, "params");
    if (!params) return std::unexpected("missing " + memberName("params"));
    if (!params->isObject()) return std::unexpected(memberName("params") + " must be a JSON object");
    RunbookRunRequest req{std::move(env), {}};
    for (const auto& [k, v] : params->asObject()) {
        if (!v.isString()) return std::unexpected("parameter " + qm::quotedJSON(k) + " must be a JSON text");
        req.params.emplace_back(k, v.asString());
    }
    return req;
}

// A missing or empty cursor means 0, the start. Unlike parseId this takes leading zeros, so 007 is
// 7, and the limit of 15 characters keeps the sum from overflowing.
Parsed<int64_t> afterCursor(const std::optional<std::string>& value) {
    const std::string refusal = "after must be a whole number, 0 or more";
    if (!value || value->empty()) return 0;
    if (value->size() > 15) return std::unexpected(refusal);
    int64_t after = 0;
    for (char c : *value) {
        if (c < '0' || c > '9') return std::unexpected(refusal);
        after = after * 10 + (c - '0');
    }
    return after;
}

namespace {

// A whole number from 1 to 15 digits, or the refusal naming `name`.
Parsed<std::optional<int64_t>> wholeParam(std::string_view query, const char* name) {
    auto value = http::queryValue(query, name);
    // An empty value must return here, because afterCursor would turn it into 0 and the check
    // below would refuse it.
    if (!value || value->empty()) return std::optional<int64_t>();
    auto n = afterCursor(value);
    if (!n || *n < 1) return std::unexpected(std::string(name) + " must be a whole number, 1 or more");
    return std::optional<int64_t>(*n);
}

}  // namespace

Parsed<DeploymentFilter> deploymentFilter(std::string_view query) {
    // A misspelled filter ignored would list everything: every name must
    // be one of these.
    static constexpr std::string_view known[] = {"project_id", "environment_id", "release_id", "state",
                                                 "created_by", "limit",          "before",     "after"};
    // For state=queued&&limit=5 the passes see state=queued, an empty pair that is skipped, and
    // limit=5; with no further ampersand, rest becomes empty and the loop ends.
    for (std::string_view rest = query; !rest.empty();) {
        size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty()) continue;
        // A pair without an equals sign is a name as a whole, as find then gives npos. Names are
        // compared after decoding, so %73tate counts as state.
        std::string name = http::percentDecode(pair.substr(0, pair.find('=')));
        if (std::find(std::begin(known), std::end(known), name) == std::end(known)) {
            if (name.size() > 100) name = name.substr(0, 100) + "...";
            return std::unexpected("unknown query parameter " + qm::quotedJSON(name) +
                                   "; filter by project_id, environment_id, release_id, state or created_by, "
                                   "page with limit, before and after");
        }
    }
    DeploymentFilter f;
    QM_TRY(f.project, wholeParam(query, "project_id"));
    QM_TRY(f.environment, wholeParam(query, "environment_id"));
    QM_TRY(f.release, wholeParam(query, "release_id"));
    QM_TRY(f.before, wholeParam(query, "before"));
    QM_TRY(f.after, wholeParam(query, "after"));
    QM_TRY(auto limit, wholeParam(query, "limit"));
    // Zero was already refused by wholeParam. Without a limit, the default of DeploymentFilter
    // stands.
    if (limit && *limit > 100) return std::unexpected(std::string("limit must be a whole number from 1 to 100"));
    if (limit) f.limit = *limit;
    // A missing and an empty state both become the empty text, which skips the check below.
    f.state = http::queryValue(query, "state").value_or("");
    if (!f.state.empty() && f.state != "queued" && f.state != "running" && f.state != "succeeded" &&
        f.state != "failed" && f.state != "cancelled") {
        return std::unexpected(std::string("state must be one of queued, running, succeeded, failed, cancelled"));
    }
    f.createdBy = http::queryValue(query, "created_by").value_or("");
    if (f.createdBy.size() > 100) return std::unexpected(std::string("created_by is longer than 100 bytes"));
    return f;
}

}  // namespace sandbox
