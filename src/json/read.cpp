// The JSON reader: two passes over the text, neither recursive. The first
// counts the children of every container (and enforces the depth and value
// limits before anything large is allocated); the second builds the tree in
// place, each container's children written straight into one block of
// exactly their number, so no child is ever held twice. Texts without
// escapes or bad UTF-8 stay in the document's own bytes. When the document
// does not keep its text whole, those texts are moved down to the front of
// it as they are read (a name seen recently is kept once), and the pages
// behind them that hold nothing any more are given back while the tree
// grows, so the text and the tree are never both whole in memory. An
// object's members are sorted by name in place (unless they already are)
// with the last duplicate kept.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <numeric>

#include "base/reply_buffer.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"
#include "json/scan.hpp"
#include "json/tree.hpp"

namespace qm::detail {

namespace {

inline bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The first quotation mark or backslash at or after `p`, or `end`.
inline const char* scanQuote(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && *p != '"' && *p != '\\') ++p;
    return p;
}

// What the first pass learns: the number of children of each container, in
// the order the containers open, and the bytes their blocks take.
struct Shape {
    std::vector<uint32_t> children;
    size_t nodeBytes = 0;
};

// Counts without validating: for a well-formed text the counts are exact;
// for any other the second pass fails (it never writes past a count).
JsonFailure countChildren(const char* p, const char* end, Shape& shape) {
    struct Open {
        uint32_t index;
        bool object;
    };
    Open stack[kMaxDepth];
    size_t depth = 0;
    size_t values = 1;
    auto addChild = [&](const Open& o) {
        ++shape.children[o.index];
        shape.nodeBytes += o.object ? sizeof(Member) : sizeof(Value);
        return ++values <= kMaxValues;
    };
    while (p < end) {
        char c = *p++;
        switch (c) {
            case '"':
                for (;;) {
                    p = scanQuote(p, end);
                    if (p >= end) return JsonFailure::syntax;
                    if (*p++ == '"') break;
                    ++p;  // the escaped character
                }
                break;
            case '[':
            case '{': {
                if (depth == kMaxDepth) return JsonFailure::tooDeep;
                if (shape.children.size() >= UINT32_MAX) return JsonFailure::tooMany;
                Open o{static_cast<uint32_t>(shape.children.size()), c == '{'};
                shape.children.push_back(0);
                stack[depth++] = o;
                while (p < end && isSpace(*p)) ++p;
                if (p < end && *p != ']' && *p != '}' && !addChild(o)) return JsonFailure::tooMany;
                break;
            }
            case ',':
                if (depth && !addChild(stack[depth - 1])) return JsonFailure::tooMany;
                break;
            case ']':
            case '}':
                if (depth) --depth;
                break;
            default: break;
        }
    }
    return JsonFailure::none;
}

}  // namespace

class Reader {
public:
    // With `compact`, texts are moved down to the front of `doc.text` as
    // they are read (the text is then lost, whether or not reading succeeds).
    Reader(DocData& doc, const Shape& shape, char* nodes, std::vector<MemberList::Entry>* top, bool compact)
        : p_(doc.text.data()),
          end_(doc.text.data() + doc.text.size()),
          arena_(doc.arena),
          counts_(shape.children),
          nodes_(nodes),
          top_(top),
          compactor_(doc.text),
          compact_(compact) {}

    // Reads the whole text as one document into `out` (a view).
    bool run(Value& out) {
        Value v;  // the value just completed
        for (;;) {
            if (compact_) compactor_.readTo(p_);
            skipSpace();
            if (p_ == end_) return false;
            char c = *p_;
            if (c == '{' || c == '[') {
                if (frames_.size() >= kMaxDepth || next_ >= counts_.size()) return false;
                size_t n = counts_[next_++];
                ++p_;
                skipSpace();
                bool object = c == '{';
                if (p_ != end_ && *p_ == (object ? '}' : ']')) {
                    ++p_;
                    v = object ? Tree::object(nullptr, 0) : Tree::array(nullptr, 0);
                } else {
                    if (n == 0) return false;
                    frames_.push_back({object, nodes_, 0, n});
                    nodes_ += n * (object ? sizeof(Member) : sizeof(Value));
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
                    skipSpace();
                    if (p_ != end_) return false;
                    out = v;
                    return true;
                }
                Frame& f = frames_.back();
                if (f.object) {
                    Tree::setMemberValue(members(f)[f.filled - 1], v);
                } else {
                    if (f.filled == f.count) return false;
                    Tree::placeValue(values(f) + f.filled++, v);
                }
                skipSpace();
                if (p_ == end_) return false;
                char d = *p_++;
                if (d == ',') {
                    if (f.object && !key()) return false;
                    break;  // the next value
                }
                if (d != (f.object ? '}' : ']') || f.filled != f.count) return false;
                close(v);
            }
        }
    }

private:
    struct Frame {
        bool object;
        char* block;   // the container's children, `count` of them
        size_t filled;
        size_t count;
    };
    static Value* values(const Frame& f) { return reinterpret_cast<Value*>(f.block); }
    static Member* members(const Frame& f) { return reinterpret_cast<Member*>(f.block); }

    void skipSpace() {
        while (p_ != end_ && isSpace(*p_)) ++p_;
    }

    // Reads `"name" :` and opens the next member slot for the value that follows.
    bool key() {
        Frame& f = frames_.back();
        if (f.filled == f.count) return false;
        skipSpace();
        if (p_ == end_ || *p_ != '"') return false;
        const char* s;
        size_t n;
        if (!string(s, n, true)) return false;
        skipSpace();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        Member* m = Tree::placeBlankMember(members(f) + f.filled++);
        Tree::placeKey(m, s, n, arena_);
        return true;
    }

    void close(Value& v) {
        Frame f = frames_.back();
        frames_.pop_back();
        if (!f.object) {
            v = Tree::array(values(f), f.count);
            return;
        }
        Member* m = members(f);
        size_t n = f.count;
        if (top_ && frames_.empty()) {
            for (size_t i = 0; i < n; ++i) top_->emplace_back(std::string(m[i].key()), m[i].second);
        }
        bool sorted = true;
        for (size_t i = 1; i < n && sorted; ++i) sorted = m[i - 1].key() < m[i].key();
        if (sorted) {
            v = Tree::object(m, n);
            return;
        }
        // A stable sort keeps duplicates in document order; the last of
        // each run of equal names is the one that counts. The members are
        // put in order in place, following each cycle of the permutation.
        order_.resize(n);
        std::iota(order_.begin(), order_.end(), 0u);
        auto byName = [m](uint32_t a, uint32_t b) { return m[a].key() < m[b].key(); };
        if (n <= 16) {
            for (size_t i = 1; i < n; ++i)
                for (size_t j = i; j > 0 && byName(order_[j], order_[j - 1]); --j) std::swap(order_[j], order_[j - 1]);
        } else {
            std::stable_sort(order_.begin(), order_.end(), byName);
        }
        alignas(Member) unsigned char spare[sizeof(Member)];
        for (size_t i = 0; i < n; ++i) {
            if (order_[i] == i) continue;
            Member* held = Tree::placeMember(spare, m[i]);
            size_t j = i;
            for (;;) {
                size_t k = order_[j];
                order_[j] = static_cast<uint32_t>(j);
                if (k == i) {
                    Tree::placeMember(m + j, *held);
                    break;
                }
                Tree::placeMember(m + j, m[k]);
                j = k;
            }
        }
        size_t kept = 0;
        for (size_t i = 0; i < n; ++i) {
            if (i + 1 < n && m[i].key() == m[i + 1].key()) continue;
            if (kept != i) Tree::placeMember(m + kept, m[i]);
            ++kept;
        }
        v = Tree::object(m, kept);
    }

    bool scalar(Value& v) {
        char c = *p_;
        if (c == '"') {
            const char* s;
            size_t n;
            if (!string(s, n)) return false;
            v = Tree::string(s, n);
            return true;
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number(v);
        if (literal("true", 4)) {
            v = Value(true);
        } else if (literal("false", 5)) {
            v = Value(false);
        } else if (literal("null", 4)) {
            v = Value();
        } else {
            return false;
        }
        return true;
    }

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
        uint64_t whole = 0;
        const char* intStart = p_;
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
        if (plainInteger && p_ - intStart <= 15) {
            // Exact in a double: no rounding to do.
            double d = static_cast<double>(whole);
            v = Tree::number(negative ? -d : d);
            return true;
        }
        double d = 0;
        auto [end, ec] = std::from_chars(start, p_, d);
        if (ec == std::errc::result_out_of_range) {
            // Underflow reads as (signed) zero or a subnormal; only a
            // magnitude beyond the largest double is out of range.
            std::string copy(start, p_);
            d = std::strtod(copy.c_str(), nullptr);
            if (std::isinf(d)) return false;
        } else if (ec != std::errc() || end != p_) {
            return false;
        }
        v = Tree::number(d);
        return true;
    }

    // Reads a string at the opening quote: a view into the text when it
    // holds no escape and no bad UTF-8, else its decoded copy in the arena.
    bool string(const char*& s, size_t& n, bool name = false) {
        const char* start = ++p_;
        for (;;) {
            p_ = scanText<false>(p_, end_);
            if (p_ == end_) return false;
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                s = start;
                n = static_cast<size_t>(p_ - start);
                ++p_;
                if (compact_) name ? keepName(s, n) : keep(s, n);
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
            // Measure the decoded text first, then write it once into a
            // block of exactly its size: no scratch copy that doubles.
            size_t size = 0;
            const char* after = decode(start, nullptr, size);
            if (!after || size >= UINT32_MAX) return false;
            char* copy = static_cast<char*>(arena_.alloc(size));
            decode(start, copy, size);
            s = copy;
            n = size;
            p_ = after;
            return true;
        }
    }

    // Moves the text [s, s + n), just read, down to the end of what is kept.
    void keep(const char*& s, size_t n) { s = compactor_.keep(s, n); }

    // Names repeat from record to record: a name like one of those kept
    // recently points to that copy, and only a new one is kept.
    void keepName(const char*& s, size_t n) {
        if (n > kShortName) return keep(s, n);
        uint32_t h = 2166136261u;
        for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 16777619u;
        Name& recent = names_[(h ^ (h >> 16)) % names_.size()];
        if (recent.s && recent.n == n && std::memcmp(recent.s, s, n) == 0) {
            s = recent.s;
            return;
        }
        keep(s, n);
        recent = {s, n};
    }

    static int hex4(const char*& p, const char* end) {
        if (end - p < 4) return -1;
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = p[i];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= c - '0';
            else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
            else return -1;
        }
        p += 4;
        return v;
    }

    // Decodes the string whose text starts at `p` (after the opening
    // quote) into `out`, or only counts its bytes into `size` when `out` is
    // null. Returns the position after the closing quote, or null when the
    // string is not well formed.
    const char* decode(const char* p, char* out, size_t& size) const {
        size_t n = 0;
        auto put = [&](const char* from, size_t len) {
            if (out) std::memcpy(out + n, from, len);
            n += len;
        };
        auto putCode = [&](uint32_t cp) {
            char buf[kMaxUtf8Bytes];
            put(buf, static_cast<size_t>(putUtf8(buf, cp) - buf));
        };
        const char* end = end_;
        for (;;) {
            const char* run = p;
            p = scanText<false>(p, end);
            put(run, static_cast<size_t>(p - run));
            if (p == end) return nullptr;
            unsigned char c = static_cast<unsigned char>(*p);
            if (c == '"') break;
            if (c < 0x20) return nullptr;
            if (c >= 0x80) {
                size_t len;
                if (utf8At(p, end, len) < 0) putCode(0xFFFD);
                else put(p, len);
                p += len;
                continue;
            }
            // A backslash escape.
            if (++p == end) return nullptr;
            char e = *p++;
            if (e != 'u') {
                char plain = unescapeLetter(e);
                if (plain == 0) return nullptr;
                put(&plain, 1);
                continue;
            }
            // A \u escape; a high surrogate pairs only with an escaped low one.
            int u = hex4(p, end);
            if (u < 0) return nullptr;
            uint32_t cp = static_cast<uint32_t>(u);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                const char* save = p;
                int lo = -1;
                if (end - p >= 2 && p[0] == '\\' && p[1] == 'u') {
                    p += 2;
                    lo = hex4(p, end);
                }
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
                } else {
                    p = save;
                    cp = 0xFFFD;
                }
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                cp = 0xFFFD;
            }
            putCode(cp);
        }
        size = n;
        return p + 1;
    }

    const char* p_;
    const char* end_;
    Arena& arena_;
    const std::vector<uint32_t>& counts_;
    size_t next_ = 0;  // the next container's entry in counts_
    char* nodes_;      // where the next container's children go
    std::vector<MemberList::Entry>* top_;
    std::vector<Frame> frames_;
    std::vector<uint32_t> order_;
    static constexpr size_t kShortName = 64;
    struct Name {
        const char* s = nullptr;
        size_t n = 0;
    };
    std::array<Name, 256> names_{};  // kept names, by a hash of their bytes
    ReplyCompactor compactor_;
    bool compact_;  // false: texts stay where they are and nothing is given back
};

namespace {

// Decodes `text`, which the document takes over; on failure `text` is
// given back as it was, unless `compact` (then it is emptied).
JsonFailure parseDocument(std::string& text, std::vector<MemberList::Entry>* top, DocData*& result, bool compact) {
    result = nullptr;
    if (text.size() >= UINT32_MAX) return JsonFailure::tooLarge;
    std::unique_ptr<DocData> d;
    try {
        Shape shape;
        if (JsonFailure f = countChildren(text.data(), text.data() + text.size(), shape); f != JsonFailure::none)
            return f;
        d = std::make_unique<DocData>();
        d->text = std::move(text);
        // Every container's children in one block; decoded texts and long
        // names in the arena's chunks, sized from what is left.
        char* nodes = static_cast<char*>(d->arena.alloc(shape.nodeBytes));
        d->arena.expect(d->text.size() / 16);
        Value root;
        if (!Reader(*d, shape, nodes, top, compact).run(root)) {
            if (!compact) text = std::move(d->text);
            return JsonFailure::syntax;
        }
        d->root = root;
        d->textWhole = !compact;
    } catch (const std::bad_alloc&) {
        if (d && !d->text.empty() && !compact) text = std::move(d->text);
        if (top) top->clear();
        return JsonFailure::tooLarge;
    }
    result = d.release();
    return JsonFailure::none;
}

}  // namespace

}  // namespace qm::detail

namespace qm {

using detail::DocData;
using detail::Tree;

std::string_view describe(JsonFailure f) {
    switch (f) {
        case JsonFailure::none: return "";
        case JsonFailure::syntax: return "not one JSON document";
        case JsonFailure::tooDeep: return "nested deeper than 128 levels";
        case JsonFailure::tooMany: return "more than 16777216 values";
        case JsonFailure::tooLarge: return "too large to decode in the memory available";
    }
    return "";
}
static_assert(kMaxDepth == 128 && kMaxValues == 16777216, "describe() names the limits");

Document::~Document() { delete d_; }

Document& Document::operator=(Document&& o) noexcept {
    if (this != &o) {
        delete d_;
        d_ = std::exchange(o.d_, nullptr);
    }
    return *this;
}

const Value& Document::root() const { return d_->root; }

std::string_view Document::text() const { return d_->textWhole ? std::string_view(d_->text) : std::string_view(); }

DocumentPart::DocumentPart(Document doc)
    : doc_(std::make_shared<const Document>(std::move(doc))), value_(doc_->root()) {}

std::expected<Document, JsonFailure> readDocument(std::string&& text, DocumentText keep) {
    DocData* d;
    if (JsonFailure f = detail::parseDocument(text, nullptr, d, keep == DocumentText::dropped);
        f != JsonFailure::none) {
        if (keep == DocumentText::dropped) text.clear();
        return std::unexpected(f);
    }
    return Tree::document(d);
}

std::optional<Document> parseJSON(std::string&& text) {
    auto doc = readDocument(std::move(text), DocumentText::dropped);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

std::optional<Document> parseJSON(std::string_view text) {
    std::string copy;
    reserveReply(copy, text.size());
    copy.assign(text);
    return parseJSON(std::move(copy));
}

std::optional<MemberList> parseJSONMembers(std::string_view text) {
    std::vector<MemberList::Entry> members;
    std::string copy(text);
    DocData* d;
    if (detail::parseDocument(copy, &members, d, false) != JsonFailure::none) return std::nullopt;
    Document doc = Tree::document(d);
    if (!doc.root().isObject()) return std::nullopt;
    return MemberList(std::move(doc), std::move(members));
}

}  // namespace qm
