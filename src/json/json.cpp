/*
 * Builds, copies, frees, compares and searches JSON values, and turns them into text. A JsonTree
 * is made bottom up: a parent allocates one block, takes over its children's roots and leaves them
 * null, so each block has one owner and destroy can walk down from the root. Comparison and lookup
 * work on plain views, whoever owns the memory, and both rely on an object's members being sorted
 * by name.
 */
#include "json/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "json/tree.hpp"

namespace qm {

using detail::Tree;

namespace {

// Gives lookups something to refer to when a member is absent, so chained lookups end in null.
const Value kNull;

// A Value counts its bytes, elements or members in 32 bits; a larger size would be cut short
// silently.
uint32_t checkedSize(size_t n) {
    if (n > UINT32_MAX) throw std::length_error("JSON value too large");
    return static_cast<uint32_t>(n);
}

}  // namespace

JsonTree::JsonTree(std::string_view s) {
    uint32_t n = checkedSize(s.size());
    char* p = n ? static_cast<char*>(::operator new(n)) : nullptr;
    if (p) std::memcpy(p, s.data(), n);
    root_ = Tree::string(p, n);
}

// The allocation comes before the first move, so if it throws, the elements still own their
// blocks.
JsonTree::JsonTree(Array a) {
    uint32_t n = checkedSize(a.size());
    auto* p = n ? static_cast<Value*>(::operator new(n * sizeof(Value))) : nullptr;
    // The elements' blocks move into this tree; nothing below can throw.
    for (uint32_t i = 0; i < n; ++i) Tree::placeValue(p + i, std::exchange(a[i].root_, Value()));
    root_ = Tree::array(p, n);
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the values are moved out of `o` below
JsonTree::JsonTree(Object o) {
    // One block: the members, then their names (long ones after their length).
    uint32_t n = checkedSize(o.size());
    size_t names = 0;
    // Members "id" and "name" need 2 * 24 + 6 = 54 bytes; a name of 70000 bytes adds 8 more for
    // its length.
    for (const auto& [k, v] : o) names += k.size() + (k.size() >= 0xFFFF ? 8 : 0);
    char* block = n ? static_cast<char*>(::operator new(n * sizeof(Member) + names)) : nullptr;
    auto* members = reinterpret_cast<Member*>(block);
    char* name = block + size_t(n) * sizeof(Member);
    size_t i = 0;
    // The map yields its names in order, which gives the sorted members that ObjectView::find
    // needs.
    for (auto& [k, v] : o) {
        Member* m = Tree::placeBlankMember(members + i++);
        if (k.size() >= 0xFFFF) {
            uint64_t len = k.size();
            std::memcpy(name, &len, 8);
            name += 8;
        }
        if (!k.empty()) std::memcpy(name, k.data(), k.size());
        // 0xFFFF tells Member::key() to read the length from the 8 bytes before the name, so a
        // name of exactly 65535 bytes has to take the long form too.
        Tree::setKey(*m, name, k.size() >= 0xFFFF ? 0xFFFF : static_cast<uint16_t>(k.size()));
        Tree::setMemberValue(*m, std::exchange(v.root_, Value()));
        name += k.size();
    }
    root_ = Tree::object(members, n);
}

// Depth first with recursion: a decoded value nests at most kMaxDepth
// levels, and the program builds shallow ones.
JsonTree JsonTree::copyOf(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::string: return JsonTree(v.asString());
        case Value::Kind::array: {
            std::span<const Value> from = v.asArray();
            Array a;
            a.reserve(from.size());
            for (const Value& e : from) a.push_back(copyOf(e));
            return JsonTree(std::move(a));
        }
        case Value::Kind::object: {
            Object o;
            // The members arrive sorted, so the end is the right hint for each and no search of
            // the map is needed.
            for (const Member& m : v.asObject()) o.emplace_hint(o.end(), std::string(m.key()), copyOf(m.second));
            return JsonTree(std::move(o));
        }
        case Value::Kind::boolean: return JsonTree(v.asBool());
        case Value::Kind::number: return JsonTree(v.asNumber());
        case Value::Kind::null: break;
    }
    return {};
}

// Children go first, because they are read from the block that is freed last.
void JsonTree::destroy(const Value& v) noexcept {
    if (v.kind() == Value::Kind::array) {
        for (const Value& e : v.asArray()) destroy(e);
    } else if (v.kind() == Value::Kind::object) {
        for (const Member& m : v.asObject()) destroy(m.second);
    }
    ::operator delete(Tree::block(v));
}

bool Value::operator==(const Value& o) const {
    if (kind_ != o.kind_) return false;
    switch (kind_) {
        case Kind::null: return true;
        // A boolean keeps its truth in size_; its payload is 0 either way.
        case Kind::boolean: return size_ == o.size_;
        case Kind::number: return u_.num == o.u_.num;
        case Kind::string: return asString() == o.asString();
        case Kind::array: {
            auto a = asArray(), b = o.asArray();
            if (a.size() != b.size()) return false;
            for (size_t i = 0; i < a.size(); ++i)
                if (!(a[i] == b[i])) return false;
            return true;
        }
        case Kind::object: {
            ObjectView a = asObject(), b = o.asObject();
            if (a.size() != b.size()) return false;
            // Comparing position by position is enough because both sides are sorted: the order of
            // members in the source text plays no part.
            for (size_t i = 0; i < a.size(); ++i) {
                const Member& x = a.begin()[i];
                const Member& y = b.begin()[i];
                if (x.key() != y.key() || !(x.second == y.second)) return false;
            }
            return true;
        }
    }
    return false;
}

const Member* ObjectView::find(std::string_view key) const {
    if (n_ <= 8) {
        for (const Member* m = data_; m != data_ + n_; ++m)
            if (m->key() == key) return m;
        return end();
    }
    // Narrows to the first name not less than the key. A key beyond the last name leaves lo at n_,
    // so the bound is tested before the member is read.
    size_t lo = 0, hi = n_;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (data_[mid].key() < key) lo = mid + 1;
        else hi = mid;
    }
    return lo < n_ && data_[lo].key() == key ? data_ + lo : end();
}

const Value& Value::operator[](std::string_view key) const {
    if (kind_ != Kind::object) return kNull;
    ObjectView o = asObject();
    const Member* m = o.find(key);
    return m == o.end() ? kNull : m->second;
}

// ---------------------------------------------------------------- conversions

std::string fieldText(const Value& v) { return std::string(v.asString()); }

std::string idText(const Value& v) {
    if (v.isString()) return std::string(v.asString());
    if (!v.isNumber()) return {};
    double d = v.asNumber();
    // The largest double has 309 digits before the point, so "%.0f" fits with its sign.
    char buf[400];
    // Whole numbers that a 64-bit integer holds exactly print as one; "-0"
    // and everything else take the "%.0f" path: the exact binary value
    // rounded half to even, never an exponent.
    if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0 && !(d == 0 && std::signbit(d))) {
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
        return std::string(buf, r.ptr);
    }
    // 2.5 gives "2", 3.5 gives "4" and 1e20 gives "100000000000000000000".
    int n = std::snprintf(buf, sizeof buf, "%.0f", d);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::span<const Value> itemList(const Value& v) { return v.asArray(); }

}  // namespace qm
