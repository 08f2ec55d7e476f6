#pragma once
// The JSON form of each record in replies. Ids are JSON numbers, times are
// UTC texts such as "2026-03-01T09:30:12.345Z".
#include <vector>

#include "json/json.hpp"
#include "sandbox/domain/requests.hpp"
#include "sandbox/storage/records.hpp"

namespace sandbox {

std::string timestamp(int64_t ms);

qm::JsonTree view(const Caller& who);
qm::JsonTree view(const Project& p);
qm::JsonTree view(const Environment& e);
qm::JsonTree view(const Release& r);
qm::JsonTree view(const ProjectDetail& d);
qm::JsonTree view(const Runbook& r);
qm::JsonTree view(const Deployment& d);
qm::JsonTree view(const LogEntry& e);
qm::JsonTree view(const DeployedEntry& e);
qm::JsonTree view(const KeyRecord& k);
qm::JsonTree view(const MintedKey& k);  // the record and, this once, "api_key"

template <class T>
qm::JsonTree view(const std::vector<T>& list) {
    qm::JsonTree::Array arr;
    arr.reserve(list.size());
    for (const auto& item : list) arr.push_back(view(item));
    return qm::JsonTree(std::move(arr));
}

}  // namespace sandbox
