/*
 * Decides from its arguments alone, without store, clock or lock. The service reads the rows,
 * passes them in and acts on the answer: a version for a new release, a refusal of runbook
 * parameters, a rollback target, or the next move of a due deployment. Several rules depend on the
 * order of the rows they get, newest first, and do not check it.
 */
#include "sandbox/domain/rules.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "json/json.hpp"
#include "sandbox/storage/times.hpp"

namespace sandbox {

namespace {

// "1.4.2" -> {1, 4, 2}
std::optional<std::array<int64_t, 3>> semver(std::string_view v) {
    std::array<int64_t, 3> parts{};
    size_t part = 0;
    bool digit = false;
    for (char c : v) {
        if (c >= '0' && c <= '9') {
            // Tested before the multiplication: 100000000 may still take one more digit and reach
            // 1000000009, and the digit after that is refused, so the number stays far inside
            // int64_t.
            if (parts[part] > 100000000) return std::nullopt;
            parts[part] = parts[part] * 10 + (c - '0');
            // Records that the current part has a digit, which is what refuses "1..2" and ".1.2".
            digit = true;
        } else if (c == '.' && digit && part < 2) {
            ++part;
            digit = false;
        } else {
            return std::nullopt;
        }
    }
    // "1.4" stops with too few parts and "1.4." with an empty third one; both are refused.
    if (part != 2 || !digit) return std::nullopt;
    return parts;
}

}  // namespace

std::string utcDate(int64_t ms) {
    // 2026.12.17
    std::string out;
    appendDate(out, utcFields(ms), '.');
    return out;
}

bool validChannel(std::string_view c) {
    if (c.empty() || c.size() > 40) return false;
    for (size_t i = 0; i < c.size(); ++i) {
        char ch = c[i];
        // The three punctuation marks count only after the first character, so "v1.x" passes and
        // ".x" does not.
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                  (i > 0 && (ch == '.' || ch == '_' || ch == '-'));
        if (!ok) return false;
    }
    return true;
}

std::string nextVersion(std::string_view channel, const std::vector<std::string>& newestFirst, std::string_view today) {
    if (channel == "default" || channel == "hotfix") {
        std::optional<std::array<int64_t, 3>> last;
        // The first version that parses is the newest semantic one, not necessarily the highest.
        // Per-day versions such as "2026.12.17-2" fail at the dash and are skipped.
        for (const auto& v : newestFirst) {
            last = semver(v);
            if (last) break;
        }
        auto join = [](int64_t a, int64_t b, int64_t c) {
            return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
        };
        if (!last) return channel == "hotfix" ? "1.0.1" : "1.0.0";
        auto [major, minor, patch] = *last;
        // Both channels continue one sequence: after 1.3.1, a hotfix gets 1.3.2 and a default
        // release 1.4.0, with the patch back at zero.
        return channel == "hotfix" ? join(major, minor, patch + 1) : join(major, minor + 1, 0);
    }
    std::string prefix = std::string(today) + "-";
    // The list carries no channels, so the per-day channels of a project share one count: the
    // day's first release gets "-1", and the next gets "-2" even on another channel.
    auto sameDay = std::count_if(newestFirst.begin(), newestFirst.end(),
                                 [&](const std::string& v) { return v.starts_with(prefix); });
    return prefix + std::to_string(sameDay + 1);
}

// Missing parameters are looked for first, so a request with both faults hears about the missing
// one.
Outcome<void> checkRunbookParams(const Runbook& runbook, const Params& given) {
    auto isGiven = [&](const std::string& name) {
        return std::any_of(given.begin(), given.end(), [&](const auto& p) { return p.first == name; });
    };
    for (const auto& p : runbook.parameters) {
        if (p.required && !isGiven(p.name)) {
            return refuse(Fault::unacceptable,
                          "runbook " + runbook.slug + " needs the parameter " + p.name + " (-p " + p.name + "=...)");
        }
    }
    for (const auto& [name, value] : given) {
        // Skipped whatever its value; only "1" makes the run fail, see failsOnPurpose.
        if (name == "fail") continue;
        bool declared = std::any_of(runbook.parameters.begin(), runbook.parameters.end(),
                                    [&](const RunbookParameter& p) { return p.name == name; });
        if (declared) continue;
        std::string list;
        for (const auto& p : runbook.parameters) list += (list.empty() ? "" : ", ") + p.name;
        return refuse(Fault::unacceptable, "runbook " + runbook.slug + " has no parameter " + qm::quotedJSON(name) +
                                               (list.empty() ? " (it takes none)" : " (it takes: " + list + ")"));
    }
    return {};
}

bool failsOnPurpose(const Params& given) {
    return std::any_of(given.begin(), given.end(), [](const auto& p) { return p.first == "fail" && p.second == "1"; });
}

// `why` may be null and is written only when there is no target. Release ids 7, 7, 5 pick the 5;
// 7, 7 give nothingEarlier. After that rollback the ids are 5, 7, 7, 5, and the next one picks 7
// again.
std::optional<RollbackChoice> rollbackTarget(const std::vector<SuccessRow>& successes, NoRollback* why) {
    if (successes.empty()) {
        if (why) *why = NoRollback::nothingDeployed;
        return std::nullopt;
    }
    const SuccessRow& current = successes.front();
    for (size_t i = 1; i < successes.size(); ++i) {
        if (successes[i].releaseId != current.releaseId) return RollbackChoice{current, successes[i]};
    }
    if (why) *why = NoRollback::nothingEarlier;
    return std::nullopt;
}

// The busy flag matters only to a queued deployment, and the scheduler queries it only for those.
Decision decide(const ActiveRow& d, bool environmentBusy) {
    if (d.state == "queued") return {environmentBusy ? Move::wait : Move::start, ""};
    if (d.state != "running") return {Move::wait, ""};
    // `step` is the index of the next plan line. With five lines, steps 0 to 4 write and step 5
    // finishes. The cast keeps the comparison signed.
    if (d.step < static_cast<int64_t>(d.plan.size())) return {Move::step, ""};
    return {Move::finish, d.failing ? "failed" : "succeeded"};
}

}  // namespace sandbox
