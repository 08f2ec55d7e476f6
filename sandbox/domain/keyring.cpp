// The key list behind the web pages' Settings: listing, minting, revoking.
#include <algorithm>
#include <array>
#include <string_view>

#include "json/json.hpp"
#include "sandbox/domain/guarded.hpp"
#include "sandbox/domain/keys.hpp"

namespace sandbox {

namespace {

// More keys than anyone needs by hand; the bound keeps the list small.
constexpr size_t kMaxKeys = 100;
// Counted in bytes, which equals characters here because validKeyName lets only ASCII through. The
// refusal text in mintKey spells out "1-40", so the two have to change together.
constexpr size_t kMaxKeyName = 40;

// The empty test has to come first, since name[0] is read right after it. "ci-2" passes; "-ci"
// fails on its first character and "CI" on its upper case.
bool validKeyName(std::string_view name) {
    if (name.empty() || name.size() > kMaxKeyName) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(name[0])) return false;
    return std::all_of(name.begin(), name.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// Matches the whole string and its case: "Admin" is not "admin". N is deduced from the list passed
// in.
template <size_t N>
bool oneOf(std::string_view v, const std::array<std::string_view, N>& allowed) {
    return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// The first of two gates on managing keys: the role is judged here, the reach of the key later by
// withinScope. It reads nothing but the caller, so both entry points run it before taking the
// lock.
Outcome<void> mayManageKeys(const Caller& who) {
    if (who.role != "admin") {
        return refuse(Fault::forbidden, "only an admin key may mint or revoke keys, and the " + who.keyName +
                                            " key has the role " + who.role);
    }
    return {};
}

// A key hands on no more than it holds: a key scoped to non-production may
// neither mint a key that reaches production nor revoke one that does.
bool withinScope(std::string_view scope, const Caller& who) { return who.scope == "all" || scope == who.scope; }

}  // namespace

Outcome<std::vector<KeyRecord>> Service::keys() {
    return guarded<std::vector<KeyRecord>>([&] { return store_.activeKeys(); });
}

// Checks run from cheap to costly: role, form, scope, then the random source, and last, under the
// lock, what depends on the keys already stored.
Outcome<MintedKey> Service::mintKey(const NewKey& req, const Caller& who) {
    QM_TRY(mayManageKeys(who));
    // The two zeros stand in for the id and the creation time, which are filled in under the lock.
    KeyRecord k{0, req.name, req.kind, req.role, req.scope, 0};
    if (!validKeyName(k.name)) {
        return refuse(Fault::unacceptable, "key name " + qm::quotedJSON(k.name) +
                                               " is not a key name: use 1-40 of a-z, 0-9, \".\", "
                                               "\"_\", \"-\", starting with a letter or digit");
    }
    if (!oneOf(k.kind, std::array<std::string_view, 2>{"personal", "ci"})) {
        return refuse(Fault::unacceptable, "kind " + qm::quotedJSON(k.kind) + " is not one of \"personal\", \"ci\"");
    }
    // Defaults go in after the kind is known to be one of two, because everything but "personal"
    // takes the ci defaults. They go in before the checks below, so a defaulted value is judged
    // like a given one.
    if (k.role.empty()) k.role = k.kind == "personal" ? "admin" : "deployer";
    if (k.scope.empty()) k.scope = k.kind == "personal" ? "all" : "non-production";
    if (!oneOf(k.role, std::array<std::string_view, 2>{"admin", "deployer"})) {
        return refuse(Fault::unacceptable, "role " + qm::quotedJSON(k.role) + " is not one of \"admin\", \"deployer\"");
    }
    if (!oneOf(k.scope, std::array<std::string_view, 2>{"all", "non-production"})) {
        return refuse(Fault::unacceptable,
                      "deploy_env_scope " + qm::quotedJSON(k.scope) + " is not one of \"all\", \"non-production\"");
    }
    // A non-production admin key asking for a personal key without naming a scope ends up here
    // with "all" and is refused; it has to ask for "non-production" outright.
    if (!withinScope(k.scope, who)) {
        return refuse(Fault::forbidden, "the " + who.keyName + " key has the scope " + who.scope +
                                            " and may mint only keys of that scope, not " + k.scope);
    }
    // Made before taking the lock: reading the random source is slow.
    auto key = generateKey(k.kind);
    if (!key) return refuse(Fault::storageFailed, "cannot read /dev/urandom to make a key");
    // Only this digest is handed to the store; the key itself leaves through the returned
    // MintedKey.
    const std::string digest = keyDigest(*key);
    return guarded<MintedKey>([&]() -> Outcome<MintedKey> {
        Transaction tx(store_.db());
        auto existing = store_.activeKeys();
        // The name check, the count and the insert share one hold of the lock, so two requests for
        // the same name cannot both pass.
        for (const auto& e : existing) {
            if (e.name == k.name) {
                return refuse(Fault::conflict, "a key named " + qm::quotedJSON(k.name) + " exists; revoke it first");
            }
        }
        // With 99 keys one more is accepted; with 100 the next is refused.
        if (existing.size() >= kMaxKeys) {
            return refuse(Fault::conflict, "the account has " + std::to_string(kMaxKeys) +
                                               " keys, the most it may have; revoke one first");
        }
        k.createdAt = clock_.nowMs();
        k.id = store_.mintKey(who.accountId, k, digest);
        commit(tx);
        return MintedKey{k, *key};
    });
}

// A reference without an id and an id without an active key get the same answer, notFound with the
// text the client sent. The record returned is the one read before the revocation.
Outcome<KeyRecord> Service::revokeKey(const Ref& id, const Caller& who) {
    QM_TRY(mayManageKeys(who));
    return guarded<KeyRecord>([&]() -> Outcome<KeyRecord> {
        auto k = id.id ? store_.activeKey(*id.id) : std::nullopt;
        if (!k) return refuse(Fault::notFound, "no key " + id.shown);
        // Needs the stored key's scope, so it can only follow the lookup.
        if (!withinScope(k->scope, who)) {
            return refuse(Fault::forbidden, "the " + who.keyName + " key has the scope " + who.scope +
                                                " and may revoke only keys of that scope; the " + k->name +
                                                " key has the scope " + k->scope);
        }
        Transaction tx(store_.db());
        store_.revokeKey(k->id);
        commit(tx);
        return *k;
    });
}

}  // namespace sandbox
