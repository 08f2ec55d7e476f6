#pragma once
// Inside the JSON tree: the document block (text + arena) and the raw node
// operations the reader, the writer and Value share. Not for other callers.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace qm::detail {

// Large blocks come straight from mmap, aligned to 2 MiB and marked for
// transparent huge pages: on virtual machines that fault each fresh 4 KiB
// page in at great cost, a 50 MB reply then costs a few dozen faults
// instead of twelve thousand. Small blocks come from the heap.
inline constexpr size_t kHugePage = size_t(2) << 20;
inline bool isBig(size_t bytes) { return bytes >= kHugePage; }
inline size_t bigSize(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }
// How many bytes from `p` to the next huge-page boundary (0 when `p` is on one).
inline size_t toHugeBoundary(const void* p) {
    return (kHugePage - reinterpret_cast<uintptr_t>(p) % kHugePage) % kHugePage;
}
void* bigAlloc(size_t bytes);  // bytes: a multiple of kHugePage
void bigFree(void* p, size_t bytes);
// Asks for huge pages for the whole 2 MiB pages inside [p, p + bytes).
void adviseHuge(void* p, size_t bytes);

// Bump allocation in growing chunks; everything is freed with the arena.
class Arena {
public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() {
        for (auto [p, bytes] : blocks_) {
            if (isBig(bytes)) bigFree(p, bytes);
            else ::operator delete(p);
        }
    }
    // The first chunk's size, from what the document is expected to need.
    void expect(size_t bytes) {
        next_ = bytes < 1024 ? 1024 : bytes > (8u << 20) ? (8u << 20) : (bytes + 7) & ~size_t(7);
    }
    void* alloc(size_t bytes) {
        bytes = (bytes + 7) & ~size_t(7);
        if (static_cast<size_t>(end_ - cur_) < bytes) return refill(bytes);
        void* p = cur_;
        cur_ += bytes;
        return p;
    }

private:
    void* block(size_t& bytes) {
        if (isBig(bytes)) bytes = bigSize(bytes);
        void* p = isBig(bytes) ? bigAlloc(bytes) : ::operator new(bytes);
        blocks_.emplace_back(p, bytes);
        return p;
    }
    void* refill(size_t bytes) {
        if (bytes > next_ / 4) return block(bytes);  // its own block; the chunk keeps serving small ones
        size_t size = next_;
        cur_ = static_cast<char*>(block(size));
        end_ = cur_ + size;
        if (next_ < (32u << 20)) next_ *= 2;
        void* p = cur_;
        cur_ += bytes;
        return p;
    }

    char* cur_ = nullptr;
    char* end_ = nullptr;
    size_t next_ = 1024;
    std::vector<std::pair<void*, size_t>> blocks_;
};

// A decoded document: the text its strings point into and the arena of its nodes.
struct DocData : Doc {
    std::string text;
    Arena arena;
    bool textWhole = true;  // false: only the texts the values point to are left in `text`
};

inline void unref(Doc* d) noexcept {
    if (d->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete static_cast<DocData*>(d);
}

// Raw node operations: they copy the 16 bytes of a node without regard to
// ownership, for nodes that live in an arena or a scratch stack.
struct Tree {
    using Kind = Value::Kind;

    static Value* placeValue(void* at, const Value& from) { return new (at) Value(Value::RawTag{}, from); }
    static Member* placeMember(void* at, const Member& from) { return new (at) Member(Value::RawTag{}, from); }
    static Member* placeBlankMember(void* at) { return new (at) Member(Value(), nullptr); }

    // Views built as prvalues, so no copy (which would deep-copy a view) is made.
    static Value string(const char* s, size_t n) {
        Value::Payload u;
        u.str = s;
        return Value(Value::RawTag{}, Kind::string, u, static_cast<uint32_t>(n));
    }
    static Value array(const Value* a, size_t n) {
        Value::Payload u;
        u.arr = a;
        return Value(Value::RawTag{}, Kind::array, u, static_cast<uint32_t>(n));
    }
    static Value object(const Member* m, size_t n) {
        Value::Payload u;
        u.obj = m;
        return Value(Value::RawTag{}, Kind::object, u, static_cast<uint32_t>(n));
    }
    static Value number(double d) { return Value(d); }

    // A member slot named (s, n); the name is stored in `arena` when it is
    // too long for the inline length.
    static void placeKey(Member* m, const char* s, size_t n, Arena& arena) {
        m->second.keyLen_ = 0;
        if (n < 0xFFFF) {
            m->key_ = s;
            m->second.keyLen_ = static_cast<uint16_t>(n);
            return;
        }
        char* p = static_cast<char*>(arena.alloc(8 + n));
        uint64_t len = n;
        std::memcpy(p, &len, 8);
        std::memcpy(p + 8, s, n);
        m->key_ = p + 8;
        m->second.keyLen_ = 0xFFFF;
    }
    // Puts `v` (a view) into a member's value, keeping the member's name.
    static void setMemberValue(Member& m, const Value& v) { m.second.setRaw(v); }

    static const Value& node(const Value& v) { return v.node(); }
    static uint32_t size(const Value& v) { return v.size_; }
    static const char* keyPtr(const Member& m) { return m.key_; }
    static uint16_t keyLen(const Member& m) { return m.second.keyLen_; }

    // A root handle for a document whose root node is set.
    static Value handle(DocData* d) {
        Value::Payload u;
        u.doc = d;
        return Value(Value::RawTag{}, d->root.kind_, u, d->root.size_, Value::kRoot);
    }
    // Sets `to` to the 16 bytes of `from`, ownership aside.
    static void setRaw(Value& to, const Value& from) { to.setRaw(from); }
};

}  // namespace qm::detail
