// The JSON reader: one pass over the text without recursion, building the
// tree in the document's arena. Texts without escapes or bad UTF-8 stay
// where they are in the document; a container's children wait on a scratch
// stack until it closes and are then copied next to each other, an object's
// members sorted by name (unless they already are) with the last duplicate kept.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "base/json.hpp"
#include "base/json_scan.hpp"
#include "base/json_tree.hpp"

namespace qm::detail {

namespace {

// A stack of nodes that are only ever copied raw (views into one document).
template <class T>
class RawStack {
public:
    // The stack's memory comes either from the heap or from bigAlloc, and bytes_ records which, so
    // there must be exactly one owner; copying is therefore deleted.
    RawStack() = default;
    RawStack(const RawStack&) = delete;
    RawStack& operator=(const RawStack&) = delete;
    ~RawStack() { release(); }
    size_t size() const { return size_; }
    T* data() { return data_; }
    // Needs at least one element; the reader calls it only for an open object, whose latest member
    // slot is already on the stack.
    T& back() { return data_[size_ - 1]; }
    // Hands out uninitialised memory that already counts in size(), so the caller must construct a
    // node there before anything reads the stack. The pointer is good only until the next slot(),
    // which may move the block.
    void* slot() {
        if (size_ == cap_) grow();
        return data_ + size_++;
    }
    // Drops the elements above n without running destructors, which suits nodes that own nothing.
    // The capacity stays for the next container.
    void shrink(size_t n) { size_ = n; }

private:
    static void place(Value* at, const Value& v) { Tree::placeValue(at, v); }
    static void place(Member* at, const Member& m) { Tree::placeMember(at, m); }
    // Starts with room for 64 elements and doubles. Once the block reaches 2 MiB its size is
    // rounded up to whole huge pages, so the capacity is worked out from the final byte count and
    // not simply doubled.
    void grow() {
        size_t bytes = cap_ ? cap_ * 2 * sizeof(T) : 64 * sizeof(T);
        if (isBig(bytes)) bytes = bigSize(bytes);
        T* data = static_cast<T*>(isBig(bytes) ? bigAlloc(bytes) : ::operator new(bytes));
        for (size_t i = 0; i < size_; ++i) place(data + i, data_[i]);
        // The old block has to go before bytes_ is overwritten, because release() picks the
        // matching way to free it from the old size.
        release();
        data_ = data;
        bytes_ = bytes;
        cap_ = bytes / sizeof(T);
    }
    void release() {
        if (isBig(bytes_)) bigFree(data_, bytes_);
        else ::operator delete(data_);
    }

    T* data_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;
    size_t bytes_ = 0;
};

inline bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

}  // namespace

// Keeps nesting in frames_ instead of on the call stack. Each frame remembers where its children
// begin on vals_ or mems_, and close() turns that stretch into a finished node. The nodes it
// yields are views, valid only while the DocData lives.
class Reader {
public:
    // The document's text must already be in its final place, since the cursor and the string
    // views are raw pointers into it. A non-null `top` also receives the members of the outermost
    // object.
    Reader(DocData& doc, MemberList* top)
        : p_(doc.text.data()), end_(doc.text.data() + doc.text.size()), arena_(doc.arena), top_(top) {}

    // Reads the whole text as one document into `out` (a view).
    bool run(Value& out) {
        Value v;  // the value just completed
        for (;;) {
            skipSpace();
            if (p_ == end_) return false;
            char c = *p_;
            if (c == '{' || c == '[') {
                // Counts the containers already open, and comes before the test for an empty one,
                // so even "[]" is refused inside kMaxDepth others.
                if (frames_.size() >= kMaxDepth) return false;
                ++p_;
                skipSpace();
                bool object = c == '{';
                // An empty container is complete at once and gets no frame. A frame thus always
                // expects a value next, which is why "[1,]" fails: after the comma, "]" is no
                // scalar.
                if (p_ != end_ && *p_ == (object ? '}' : ']')) {
                    ++p_;
                    Tree::setRaw(v, object ? Tree::object(nullptr, 0) : Tree::array(nullptr, 0));
                } else {
                    // The start must be noted before key() adds the first member. In [1,[2,3]] the
                    // outer array starts at 0 and the inner at 1; closing the inner one takes 2
                    // and 3 off, and the array node itself then lands at index 1 as the outer's
                    // second child.
                    frames_.push_back({object, object ? mems_.size() : vals_.size()});
                    if (object && !key()) return false;
                    continue;
                }
            } else if (!scalar(v)) {
                return false;
            }
            // A value is complete: hand it to the enclosing containers,
            // closing as many as end here.
            for (;;) {
                if (frames_.empty()) {
                    // Only white space may follow the outermost value; this also catches "truex"
                    // or "01" at the top level.
                    skipSpace();
                    if (p_ != end_) return false;
                    Tree::setRaw(out, v);
                    return true;
                }
                bool object = frames_.back().object;
                // Members of nested objects have been taken off by close() by now, so the last
                // slot is the one key() opened for this very value.
                if (object) Tree::setMemberValue(mems_.back(), v);
                else Tree::placeValue(vals_.slot(), v);
                skipSpace();
                if (p_ == end_) return false;
                char d = *p_++;
                if (d == ',') {
                    if (object && !key()) return false;
                    break;  // the next value
                }
                if (d != (object ? '}' : ']')) return false;
                // The finished container becomes the current value, and the loop goes round to
                // hand it to its own parent.
                close(v);
            }
        }
    }

private:
    struct Frame {
        bool object;
        size_t start;  // first pending child on vals_ or mems_
    };

    void skipSpace() {
        while (p_ != end_ && isSpace(*p_)) ++p_;
    }

    // Reads `"name" :` and opens a member slot for the value that follows.
    bool key() {
        skipSpace();
        if (p_ == end_ || *p_ != '"') return false;
        const char* s;
        size_t n;
        if (!string(s, n)) return false;
        skipSpace();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        Member* m = Tree::placeBlankMember(mems_.slot());
        Tree::placeKey(m, s, n, arena_);
        return true;
    }

    // Expects at least one child, as empty containers never get a frame. The children are copied
    // to the arena before the stack shrinks, since the next slot() would write over them.
    void close(Value& v) {
        Frame f = frames_.back();
        frames_.pop_back();
        if (!f.object) {
            size_t n = vals_.size() - f.start;
            auto* to = static_cast<Value*>(arena_.alloc(n * sizeof(Value)));
            const Value* from = vals_.data() + f.start;
            for (size_t i = 0; i < n; ++i) Tree::placeValue(to + i, from[i]);
            vals_.shrink(f.start);
            Tree::setRaw(v, Tree::array(to, n));
            return;
        }
        const Member* from = mems_.data() + f.start;
        size_t n = mems_.size() - f.start;
        // The frame is already popped, so an empty frames_ means this object is the outermost. Its
        // members are passed on in document order with duplicates, and copying a view makes a deep
        // copy, so they outlive the document.
        if (top_ && frames_.empty()) {
            for (size_t i = 0; i < n; ++i) top_->emplace_back(std::string(from[i].key()), from[i].second);
        }
        bool sorted = true;
        // The comparison is strict, so two equal neighbours also count as unsorted and reach the
        // path that drops duplicates.
        for (size_t i = 1; i < n && sorted; ++i) sorted = from[i - 1].key() < from[i].key();
        auto* to = static_cast<Member*>(arena_.alloc(n * sizeof(Member)));
        size_t kept = 0;
        if (sorted) {
            for (size_t i = 0; i < n; ++i) Tree::placeMember(to + i, from[i]);
            kept = n;
        } else {
            // A stable sort keeps duplicates in document order; the last of
            // each run of equal names is the one that counts.
            order_.resize(n);
            // Sorts indexes rather than members. For {"b":1,"a":2,"b":3} the order becomes 1, 0,
            // 2; index 0 is skipped because the next name is equal, leaving a:2 and b:3 with kept
            // = 2.
            std::iota(order_.begin(), order_.end(), 0u);
            auto byName = [from](uint32_t a, uint32_t b) { return from[a].key() < from[b].key(); };
            // Insertion sort for small objects; it moves an entry only past a strictly greater
            // name, so it is as stable as the other branch.
            if (n <= 16) {
                for (size_t i = 1; i < n; ++i)
                    for (size_t j = i; j > 0 && byName(order_[j], order_[j - 1]); --j) std::swap(order_[j], order_[j - 1]);
            } else {
                std::stable_sort(order_.begin(), order_.end(), byName);
            }
            for (size_t i = 0; i < n; ++i) {
                if (i + 1 < n && from[order_[i]].key() == from[order_[i + 1]].key()) continue;
                Tree::placeMember(to + kept++, from[order_[i]]);
            }
        }
        mems_.shrink(f.start);
        Tree::setRaw(v, Tree::object(to, kept));
    }

    bool scalar(Value& v) {
        char c = *p_;
        if (c == '"') {
            const char* s;
            size_t n;
            if (!string(s, n)) return false;
            Tree::setRaw(v, Tree::string(s, n));
            return true;
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number(v);
        if (literal("true", 4)) {
            Tree::setRaw(v, Value(true));
        } else if (literal("false", 5)) {
            Tree::setRaw(v, Value(false));
        } else if (literal("null", 4)) {
            Tree::setRaw(v, Value());
        } else {
            return false;
        }
        return true;
    }

    // Does not look at what follows the word; the caller does, as it accepts only a comma, a
    // closing bracket or the end there.
    bool literal(const char* word, size_t n) {
        if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    }

    bool digits() {
        const char* start = p_;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ != start;
    }

    bool number(Value& v) {
        const char* start = p_;
        bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_) return false;
        // May wrap around on long digit runs, which is harmless: it is used only for at most 15
        // digits.
        uint64_t whole = 0;
        const char* intStart = p_;
        // A leading zero stands alone, so in "01" the 1 is left over and the caller refuses it.
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') whole = whole * 10 + static_cast<unsigned>(*p_++ - '0');
            if (p_ == intStart) return false;
        }
        bool plainInteger = true;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (!digits()) return false;
            plainInteger = false;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) return false;
            plainInteger = false;
        }
        // The largest such value, 999999999999999, is below 2^53. The sign is applied to the
        // double, not the integer, so "-0" stays negative zero.
        if (plainInteger && p_ - intStart <= 15) {
            // Exact in a double: no rounding to do.
            double d = static_cast<double>(whole);
            Tree::setRaw(v, Tree::number(negative ? -d : d));
            return true;
        }
        double d = 0;
        auto [end, ec] = std::from_chars(start, p_, d);
        // from_chars gives the same error for too large and too small, so strtod, which needs a
        // terminated copy, tells them apart: 1e400 becomes infinite and is refused, 1e-400 reads
        // as 0.
        if (ec == std::errc::result_out_of_range) {
            // Underflow reads as (signed) zero or a subnormal; only a
            // magnitude beyond the largest double is out of range.
            std::string copy(start, p_);
            d = std::strtod(copy.c_str(), nullptr);
            if (std::isinf(d)) return false;
        } else if (ec != std::errc() || end != p_) {
            return false;
        }
        Tree::setRaw(v, Tree::number(d));
        return true;
    }

    // Reads a string at the opening quote: a view into the text when it
    // holds no escape and no bad UTF-8, else its decoded copy in the arena.
    bool string(const char*& s, size_t& n) {
        const char* start = ++p_;
        for (;;) {
            p_ = scanText<false>(p_, end_);
            if (p_ == end_) return false;
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                s = start;
                n = static_cast<size_t>(p_ - start);
                ++p_;
                return true;
            }
            if (c >= 0x80) {
                size_t len;
                if (utf8At(p_, end_, len) >= 0) {
                    p_ += len;
                    continue;
                }
            } else if (c < 0x20) {
                return false;
            }
            // Reached on a backslash or a bad byte, with p_ still on it; decodeString copies what
            // came before and handles that byte itself.
            return decodeString(start, s, n);
        }
    }

    // Returns 0 to 0xFFFF and moves past the four digits, or -1 with the cursor unmoved.
    int hex4() {
        if (end_ - p_ < 4) return -1;
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = p_[i];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= c - '0';
            else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
            else return -1;
        }
        p_ += 4;
        return v;
    }

    void put(uint32_t cp) {
        char buf[4];
        tmp_.append(buf, static_cast<size_t>(putUtf8(buf, cp) - buf));
    }

    bool decodeString(const char* start, const char*& s, size_t& n) {
        tmp_.assign(start, p_);
        for (;;) {
            const char* run = p_;
            p_ = scanText<false>(p_, end_);
            tmp_.append(run, p_);
            if (p_ == end_) return false;
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                break;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                size_t len;
                // A bad sequence has length 1, so each bad byte yields its own U+FFFD.
                if (utf8At(p_, end_, len) < 0) put(0xFFFD);
                else tmp_.append(p_, len);
                p_ += len;
                continue;
            }
            // A backslash escape.
            if (++p_ == end_) return false;
            char e = *p_++;
            switch (e) {
                case '"': tmp_ += '"'; break;
                case '\\': tmp_ += '\\'; break;
                case '/': tmp_ += '/'; break;
                case 'b': tmp_ += '\b'; break;
                case 'f': tmp_ += '\f'; break;
                case 'n': tmp_ += '\n'; break;
                case 'r': tmp_ += '\r'; break;
                case 't': tmp_ += '\t'; break;
                case 'u': {
                    int u = hex4();
                    if (u < 0) return false;
                    uint32_t cp = static_cast<uint32_t>(u);
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        // A high surrogate pairs only with an escaped low one.
                        const char* save = p_;
                        int lo = -1;
                        if (end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u') {
                            p_ += 2;
                            lo = hex4();
                        }
                        if (lo >= 0xDC00 && lo <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
                        } else {
                            p_ = save;
                            cp = 0xFFFD;
                        }
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        cp = 0xFFFD;
                    }
                    put(cp);
                    break;
                }
                default:
                    return false;
            }
        }
        // Decoding can lengthen a string, as one bad byte turns into three, so the limit on the
        // text does not bound this size, which a node keeps in 32 bits.
        if (tmp_.size() >= UINT32_MAX) return false;
        char* copy = static_cast<char*>(arena_.alloc(tmp_.size()));
        if (!tmp_.empty()) std::memcpy(copy, tmp_.data(), tmp_.size());
        s = copy;
        n = tmp_.size();
        return true;
    }

    const char* p_;
    const char* end_;
    Arena& arena_;
    MemberList* top_;
    std::vector<Frame> frames_;
    RawStack<Value> vals_;
    RawStack<Member> mems_;
    std::vector<uint32_t> order_;
    // Decoding buffer reused from string to string; the result is copied to the arena, so no node
    // points here.
    std::string tmp_;
};

namespace {

// Takes the text over on success and leaves it with the caller on failure. The size limit exists
// because nodes hold 32-bit lengths.
std::optional<Value> parseDocument(std::string& text, MemberList* top) {
    if (text.size() >= UINT32_MAX) return std::nullopt;
    auto* d = new DocData;
    // Must precede the Reader: moving a short string later would change the address of its
    // characters.
    d->text = std::move(text);
    d->arena.expect(d->text.size());
    Value root;
    if (!Reader(*d, top).run(root)) {
        text = std::move(d->text);
        delete d;
        return std::nullopt;
    }
    if (root.kind() < Value::Kind::string || Tree::size(root) == 0) {
        // Nothing points into the document: keep the value alone.
        Value alone;
        switch (root.kind()) {
            // Rebuilt with a null pointer, since an empty string's view still points into the text
            // about to be deleted.
            case Value::Kind::string: Tree::setRaw(alone, Tree::string(nullptr, 0)); break;
            case Value::Kind::array: Tree::setRaw(alone, Tree::array(nullptr, 0)); break;
            case Value::Kind::object: Tree::setRaw(alone, Tree::object(nullptr, 0)); break;
            default: Tree::setRaw(alone, root); break;
        }
        delete d;
        return alone;
    }
    // handle() reads the kind and size from d->root, so the root has to be set first.
    Tree::setRaw(d->root, root);
    return Tree::handle(d);
}

}  // namespace

}  // namespace qm::detail

namespace qm {

std::optional<Value> parseJSON(std::string&& text) { return detail::parseDocument(text, nullptr); }

std::optional<Value> parseJSON(std::string_view text) {
    std::string copy;
    reserveDocument(copy, text.size());
    copy.assign(text);
    return detail::parseDocument(copy, nullptr);
}

// An outermost value other than an object gives nullopt, even if it is valid JSON. Unlike the
// tree, the list keeps repeated names.
std::optional<MemberList> parseJSONMembers(std::string_view text) {
    MemberList members;
    std::string copy(text);
    auto doc = detail::parseDocument(copy, &members);
    if (!doc || !doc->isObject()) return std::nullopt;
    return members;
}

}  // namespace qm
