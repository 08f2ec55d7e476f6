#pragma once
// The server's records as the commands read them. A view is a pointer to one
// record inside a reply, so it is as cheap to pass as a pointer and must not
// outlive the reply it reads; its texts are views into the reply's bytes.
// A member of the wrong kind reads as "" (texts and ids) or false, as
// fieldText and idText do. Where a reply or a list in it has the wrong shape,
// the error is one of the texts in api/reply.hpp.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "api/reply.hpp"
#include "base/error.hpp"
#include "json/json.hpp"

namespace qm {

// What every view shares: the record it reads and its "id".
class RecordView {
public:
    explicit RecordView(const Value& record) : record_(&record) {}
    // The record as the server sent it (for JSON output).
    const Value& value() const { return *record_; }
    std::string id() const { return idText(member("id")); }

protected:
    const Value& member(std::string_view name) const { return (*record_)[name]; }
    std::string_view text(std::string_view name) const { return member(name).asString(); }

private:
    const Value* record_;
};

// The elements of a list already checked to be objects, each read as a View.
template <class View>
class Records {
public:
    explicit Records(std::span<const Value> items) : items_(items) {}

    class iterator {
    public:
        using value_type = View;
        using difference_type = std::ptrdiff_t;
        iterator() = default;
        explicit iterator(const Value* at) : at_(at) {}
        View operator*() const { return View(*at_); }
        iterator& operator++() {
            ++at_;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const iterator&) const = default;

    private:
        const Value* at_ = nullptr;
    };

    iterator begin() const { return iterator(items_.data()); }
    iterator end() const { return iterator(items_.data() + items_.size()); }
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

private:
    std::span<const Value> items_;
};

// A list member of a reply (`member` of a record fetched from `path`): its
// elements, read as Views once they are known to be objects. Anything but
// an array reads as an empty list.
template <class View>
class RecordList {
public:
    RecordList(const Value& list, std::string path, std::string_view member)
        : items_(itemList(list)), path_(std::move(path)), member_(member) {}

    // The first `limit` elements (all by default), every one checked.
    Result<Records<View>> checked(size_t limit = SIZE_MAX) const {
        std::span<const Value> part = items_.first(std::min(limit, items_.size()));
        QM_TRY(requireObjects(part, path_, member_));
        return Records<View>(part);
    }

    // The first element for which `matches` holds, each element checked as
    // the scan reaches it; elements after the match are not looked at.
    template <class Pred>
    Result<std::optional<View>> find(Pred matches) const {
        for (const Value& item : items_) {
            if (!item.isObject()) return std::unexpected(notAnObject(path_, member_));
            if (matches(View(item))) return View(item);
        }
        return std::nullopt;
    }

private:
    std::span<const Value> items_;
    std::string path_;
    std::string_view member_;
};

// whoami's account.
class AccountView : public RecordView {
public:
    using RecordView::RecordView;
    std::string accountId() const { return idText(member("account_id")); }
    std::string_view kind() const { return text("kind"); }
    std::string_view role() const { return text("role"); }
    std::string_view deployEnvScope() const { return text("deploy_env_scope"); }
};

// A record users name by its slug or its name (or its id): a project, an
// environment, a runbook.
class NamedView : public RecordView {
public:
    using RecordView::RecordView;
    std::string_view slug() const { return text("slug"); }
    std::string_view name() const { return text("name"); }
};

class EnvironmentView : public NamedView {
public:
    using NamedView::NamedView;
    bool isProduction() const { return member("is_production").asBool(); }
};

class ReleaseView : public RecordView {
public:
    using RecordView::RecordView;
    std::string_view version() const { return text("version"); }
    std::string_view channel() const { return text("channel"); }
    // The commit the release was cut from, when the server sends it.
    std::string_view commitSha() const { return text("commit_sha"); }
};

// A project, as listed or as its detail (which adds environments and
// releases, the newest release first).
class ProjectView : public NamedView {
public:
    using NamedView::NamedView;
    std::string_view repoUrl() const { return text("repo_url"); }
    // The path the detail is fetched from, which messages about its lists name.
    std::string detailPath() const;
    RecordList<EnvironmentView> environments() const;
    RecordList<ReleaseView> releases() const;
};

class DeploymentView : public RecordView {
public:
    using RecordView::RecordView;
    std::string_view state() const { return text("state"); }
};

class RunbookView : public NamedView {
public:
    using NamedView::NamedView;
    // How many parameters the runbook declares (0 when "parameters" is not a list).
    size_t parameterCount() const { return itemList(member("parameters")).size(); }
};

// One line of a deployment's log and its sequence number.
class LogEntryView : public RecordView {
public:
    using RecordView::RecordView;
    std::string_view line() const { return text("line"); }
    std::string seq() const { return idText(member("seq")); }
};

// One environment's current release, as whats-deployed lists it.
class CurrentReleaseView : public RecordView {
public:
    using RecordView::RecordView;
    std::string projectId() const { return idText(member("project_id")); }
    std::string environmentId() const { return idText(member("environment_id")); }
    std::string_view version() const { return text("version"); }
    std::string behind() const { return idText(member("behind")); }
};

// A reply's "data" as one record: an error when it is not an object.
template <class View>
Result<View> dataRecord(const Value& reply, std::string_view path) {
    QM_TRY(const Value* data, dataObject(reply, path));
    return View(*data);
}

// A reply's "data" as a list of records.
template <class View>
RecordList<View> dataList(const Value& reply, std::string_view path) {
    return RecordList<View>(reply["data"], std::string(path), "data");
}

}  // namespace qm
