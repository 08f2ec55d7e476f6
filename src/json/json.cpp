#include "json/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "json/tree.hpp"

namespace qm {

using detail::DocData;
using detail::Tree;

namespace {

const Value kNull;

uint32_t checkedSize(size_t n) {
    if (n > UINT32_MAX) throw std::length_error("JSON value too large");
    return static_cast<uint32_t>(n);
}

// Copies the subtree at `src` into a document of its own, without recursion.
Value cloneIntoDoc(const Value& src) {
    auto* d = new DocData;
    Value& root = d->root;
    Tree::setRaw(root, Tree::node(src));
    std::vector<Value*> pending{&root};
    while (!pending.empty()) {
        Value* n = pending.back();
        pending.pop_back();
        switch (n->kind()) {
            case Value::Kind::string: {
                std::string_view s = n->asString();
                char* p = static_cast<char*>(d->arena.alloc(s.size()));
                std::memcpy(p, s.data(), s.size());
                Tree::setRaw(*n, Tree::string(p, s.size()));
                break;
            }
            case Value::Kind::array: {
                std::span<const Value> from = n->asArray();
                auto* to = static_cast<Value*>(d->arena.alloc(from.size() * sizeof(Value)));
                for (size_t i = 0; i < from.size(); ++i) {
                    Value* c = Tree::placeValue(to + i, Value());
                    Tree::setRaw(*c, Tree::node(from[i]));
                    if (c->kind() >= Value::Kind::string && Tree::size(*c) != 0) pending.push_back(c);
                }
                Tree::setRaw(*n, Tree::array(to, from.size()));
                break;
            }
            case Value::Kind::object: {
                ObjectView from = n->asObject();
                auto* to = static_cast<Member*>(d->arena.alloc(from.size() * sizeof(Member)));
                for (size_t i = 0; i < from.size(); ++i) {
                    const Member& fm = from.begin()[i];
                    std::string_view key = fm.key();
                    char* k = static_cast<char*>(d->arena.alloc(key.size()));
                    if (!key.empty()) std::memcpy(k, key.data(), key.size());
                    Member* m = Tree::placeMember(to + i, fm);
                    Tree::placeKey(m, k, key.size(), d->arena);
                    Tree::setMemberValue(*m, Tree::node(fm.second));
                    if (m->second.kind() >= Value::Kind::string && Tree::size(m->second) != 0)
                        pending.push_back(&m->second);
                }
                Tree::setRaw(*n, Tree::object(to, from.size()));
                break;
            }
            default: break;
        }
    }
    return Tree::handle(d);
}

}  // namespace

void* Value::ownBlock(size_t count, size_t bytes) {
    size_ = checkedSize(count);
    if (count == 0) return nullptr;
    void* p = ::operator new(bytes);
    store_ = kOwned;
    return p;
}

Value::Value(std::string_view s) : kind_(Kind::string) {
    char* p = static_cast<char*>(ownBlock(s.size(), s.size()));
    if (p) std::memcpy(p, s.data(), s.size());
    u_.str = p;
}

Value::Value(Array a) : kind_(Kind::array) {
    auto* p = static_cast<Value*>(ownBlock(a.size(), a.size() * sizeof(Value)));
    for (size_t i = 0; i < a.size(); ++i) new (p + i) Value(std::move(a[i]));
    u_.arr = p;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the values are moved out of `o` below
Value::Value(Object o) : kind_(Kind::object) {
    // One block: the members, then their names (long ones after their length).
    size_t names = 0;
    for (const auto& [k, v] : o) names += k.size() + (k.size() >= 0xFFFF ? 8 : 0);
    char* block = static_cast<char*>(ownBlock(o.size(), o.size() * sizeof(Member) + names));
    if (!block) {
        u_.obj = nullptr;
        return;
    }
    auto* members = reinterpret_cast<Member*>(block);
    char* name = block + o.size() * sizeof(Member);
    size_t i = 0;
    for (auto& [k, v] : o) {
        Member* m = new (members + i++) Member(std::move(v), nullptr);
        if (k.size() >= 0xFFFF) {
            uint64_t len = k.size();
            std::memcpy(name, &len, 8);
            name += 8;
        }
        std::memcpy(name, k.data(), k.size());
        m->key_ = name;
        m->second.keyLen_ = k.size() >= 0xFFFF ? 0xFFFF : static_cast<uint16_t>(k.size());
        name += k.size();
    }
    u_.obj = members;
}

Member::Member(Value&& v, const char* key) : second(std::move(v)), key_(key) {}

void Value::release() noexcept {
    if (store_ == kRoot) {
        detail::unref(u_.doc);
    } else if (store_ == kOwned) {
        if (kind_ == Kind::array) {
            for (uint32_t i = 0; i < size_; ++i) u_.arr[i].~Value();
        } else if (kind_ == Kind::object) {
            for (uint32_t i = 0; i < size_; ++i) u_.obj[i].second.~Value();
        }
        ::operator delete(const_cast<void*>(static_cast<const void*>(u_.str)));
    }
    store_ = kView;
}

Value::Value(const Value& o) {
    if (o.store_ == kRoot) {
        setRaw(o);
        u_.doc->refs.fetch_add(1, std::memory_order_relaxed);
    } else if (o.needsCopy()) {
        Value c = cloneIntoDoc(o);
        setRaw(c);
        c.clearRaw();
    } else {
        setRaw(o);
    }
}

Value::Value(Value&& o) noexcept {
    if (o.store_ != kView) {
        setRaw(o);
        o.clearRaw();
    } else if (o.needsCopy()) {
        // A view into a document cannot be taken away from it: copy it.
        // Only the reader makes such views and it never moves them, so no
        // held value or growing container comes here.
        Value c = cloneIntoDoc(o);
        setRaw(c);
        c.clearRaw();
    } else {
        setRaw(o);
    }
}

Value& Value::operator=(const Value& o) {
    if (this != &o) {
        Value t(o);
        if (store_ != kView) release();
        setRaw(t);
        t.clearRaw();
    }
    return *this;
}

Value& Value::operator=(Value&& o) noexcept {
    if (this != &o) {
        Value t(std::move(o));
        if (store_ != kView) release();
        setRaw(t);
        t.clearRaw();
    }
    return *this;
}

Value keepPart(Value&& whole, const Value& part) {
    if (whole.store_ != Value::kRoot || whole.u_.doc->refs.load(std::memory_order_acquire) != 1 || !part.needsCopy())
        return Value(part);
    // The document has no other handle: point its root at the part.
    auto* d = static_cast<DocData*>(std::exchange(whole.u_.doc, nullptr));
    whole.clearRaw();
    Tree::setRaw(d->root, part);
    return Tree::handle(d);
}

bool Value::operator==(const Value& o) const {
    if (kind_ != o.kind_) return false;
    switch (kind_) {
        case Kind::null: return true;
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
    char buf[400];
    // Whole numbers that a 64-bit integer holds exactly print as one; "-0"
    // and everything else take the "%.0f" path: the exact binary value
    // rounded half to even, never an exponent.
    if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0 && !(d == 0 && std::signbit(d))) {
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
        return std::string(buf, r.ptr);
    }
    int n = std::snprintf(buf, sizeof buf, "%.0f", d);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::span<const Value> itemList(const Value& v) { return v.asArray(); }

}  // namespace qm
