#pragma once
// The sandbox's rules that need no storage: release versions, runbook
// parameters, the rollback target and a deployment's next move.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/domain/fault.hpp"
#include "sandbox/storage/records.hpp"
#include "sandbox/storage/store.hpp"

namespace sandbox {

// "YYYY.MM.DD" of a time in milliseconds since the epoch, in UTC; the stem of
// the per-day release versions.
std::string utcDate(int64_t ms);

// Channel names: 1 to 40 of a-z, 0-9, ".", "_", "-", starting with a
// letter or digit.
bool validChannel(std::string_view channel);

// The version a new release on `channel` gets. The default channel raises
// the minor number of the newest semantic version (1.2.0 -> 1.3.0), hotfix
// its patch number (1.3.0 -> 1.3.1); with none yet they start at 1.0.0 and
// 1.0.1. Every other channel counts per day: "2026.12.17-2" when `today` is
// "2026.12.17" and one such version exists.
std::string nextVersion(std::string_view channel, const std::vector<std::string>& newestFirst, std::string_view today);

// Required parameters must be given; parameters the runbook does not
// declare are refused, except "fail", which every run takes.
Outcome<void> checkRunbookParams(const Runbook& runbook, const Params& given);
// A run fails on purpose when given fail=1.
bool failsOnPurpose(const Params& given);

// What a rollback of an environment redeploys: the release of the newest
// earlier success whose release differs from the running one. `successes`
// is newest first; its first entry is what runs now.
struct RollbackChoice {
    SuccessRow current;
    SuccessRow target;
};
enum class NoRollback { nothingDeployed, nothingEarlier };
std::optional<RollbackChoice> rollbackTarget(const std::vector<SuccessRow>& successes, NoRollback* why);

// A deployment's next move when it is due: a queued one starts when its
// environment is free; a running one writes its next plan line, and ends
// after the last one.
enum class Move { wait, start, step, finish };
struct Decision {
    Move move = Move::wait;
    std::string endState;  // for finish: "succeeded" or "failed"
};
Decision decide(const ActiveRow& d, bool environmentBusy);

}  // namespace sandbox
