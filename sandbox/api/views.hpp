#pragma once
// The JSON form of each record in replies. Ids are JSON numbers, times are
// UTC texts such as "2026-03-01T09:30:12.345Z".
#include <vector>

#include "json/json.hpp"
#include "sandbox/domain/requests.hpp"
#include "sandbox/storage/records.hpp"

namespace sandbox {

std::string timestamp(int64_t ms);

qm::Value view(const Caller& who);
qm::Value view(const Project& p);
qm::Value view(const Environment& e);
qm::Value view(const Release& r);
qm::Value view(const ProjectDetail& d);
qm::Value view(const Runbook& r);
qm::Value view(const Deployment& d);
qm::Value view(const LogEntry& e);
qm::Value view(const DeployedEntry& e);
qm::Value view(const KeyRecord& k);
qm::Value view(const MintedKey& k);  // the record and, this once, "api_key"

template <class T>
qm::Value view(const std::vector<T>& list) {
    qm::Value::Array arr;
    arr.reserve(list.size());
    for (const auto& item : list) arr.push_back(view(item));
    return qm::Value(std::move(arr));
}

}  // namespace sandbox
