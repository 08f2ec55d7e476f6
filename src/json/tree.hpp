#pragma once
// Inside the JSON tree: the document block (text + arena) and the raw node
// operations the reader, the writer and Value share. Not for other callers.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/reply_buffer.hpp"
#include "json/json.hpp"

namespace qm::detail {

// Bump allocation in growing chunks; everything is freed with the arena.
class Arena {
public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() {
        for (auto [p, bytes] : blocks_) {
            if (isBigBlock(bytes)) freeBigBlock(p, bytes);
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
        if (isBigBlock(bytes)) bytes = bigBlockSize(bytes);
        void* p = isBigBlock(bytes) ? allocBigBlock(bytes) : ::operator new(bytes);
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

// A decoded document: the text its strings point into, the arena of its
// nodes, and its root.
struct DocData {
    Value root;
    std::string text;
    Arena arena;
    bool textWhole = true;  // false: only the texts the values point to are left in `text`
};

// Raw node operations for the reader, the writer and JsonTree: nodes are
// views, so these only arrange their 16 bytes.
struct Tree {
    using Kind = Value::Kind;

    static Value* placeValue(void* at, const Value& from) { return new (at) Value(from); }
    static Member* placeMember(void* at, const Member& from) { return new (at) Member(from); }
    static Member* placeBlankMember(void* at) { return new (at) Member(Value(), nullptr); }

    static Value string(const char* s, size_t n) {
        Value::Payload u;
        u.str = s;
        return {Kind::string, u, static_cast<uint32_t>(n)};
    }
    static Value array(const Value* a, size_t n) {
        Value::Payload u;
        u.arr = a;
        return {Kind::array, u, static_cast<uint32_t>(n)};
    }
    static Value object(const Member* m, size_t n) {
        Value::Payload u;
        u.obj = m;
        return {Kind::object, u, static_cast<uint32_t>(n)};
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
    // A member named by `key` (a name stored as JsonTree stores it).
    static void setKey(Member& m, const char* key, uint16_t keyLen) {
        m.key_ = key;
        m.second.keyLen_ = keyLen;
    }
    // Puts `v` into a member's value, keeping the member's name.
    static void setMemberValue(Member& m, const Value& v) {
        uint16_t len = m.second.keyLen_;
        m.second = v;
        m.second.keyLen_ = len;
    }

    // The heap block a built node owns (its text, elements or members), or null.
    static void* block(const Value& v) {
        if (v.kind_ < Kind::string) return nullptr;
        return const_cast<void*>(static_cast<const void*>(v.u_.str));
    }

    static Document document(DocData* d) { return Document(d); }
};

}  // namespace qm::detail
