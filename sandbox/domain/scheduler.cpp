// The scheduler: every tick, each due deployment makes its next move (see
// decide); one deployment at a time per environment, in the order accepted.
// Its state lives in the store, so a restart resumes where it stopped.
#include "sandbox/domain/guarded.hpp"
#include "sandbox/domain/plans.hpp"
#include "sandbox/domain/rules.hpp"

namespace sandbox {

Outcome<void> Service::advance() {
    return guarded<void>([&] {
        int64_t now = clock_.nowMs();
        auto due = store_.due(now);
        if (due.empty()) return;
        Transaction tx(store_.db());
        for (const auto& d : due) {
            auto decision = decide(d, d.state == "queued" && store_.environmentBusy(d.environmentId, d.id));
            switch (decision.move) {
                case Move::wait: break;
                case Move::start:
                    store_.markRunning(d.id, now, now + stepMs_);
                    store_.appendLog(d.id, d.plan.empty() ? "started" : d.plan[0], now);
                    break;
                case Move::step:
                    store_.markStep(d.id, now + stepMs_);
                    store_.appendLog(d.id, d.plan[static_cast<size_t>(d.step)], now);
                    break;
                case Move::finish:
                    store_.markEnded(d.id, decision.endState, now);
                    store_.appendLog(
                        d.id, closingLine(d.kind, d.id, decision.endState, now - d.startedAt.value_or(now)), now);
                    break;
            }
        }
        commit(tx);
    });
}

}  // namespace sandbox
