#pragma once
// The decoded JSON value every reply becomes, and the one JSON form the
// program writes (request bodies, JSON output, the configuration file).
//
// A decoded reply is one block of memory: the reply's own bytes, which its
// texts point into, and an arena holding every node, each array's elements
// and each object's members side by side, the members sorted by name once
// when the object is read. A Value is 16 bytes: inline for null, booleans
// and numbers; otherwise a view into such a document, a handle that keeps a
// document alive, or a small tree built by the program (request bodies).
// Copying a view copies the subtree into a document of its own, so a Value
// held by the program never dangles.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace qm {

class Member;
namespace detail {
struct Doc;
struct Tree;
class Reader;
}  // namespace detail

class ObjectView;

class Value {
public:
    // What the program builds values from.
    using Array = std::vector<Value>;
    using Object = std::map<std::string, Value, std::less<>>;
    enum class Kind : uint8_t { null, boolean, number, string, array, object };

    Value() noexcept { u_.num = 0; }
    Value(std::nullptr_t) noexcept : Value() {}
    Value(bool b) noexcept : size_(b ? 1 : 0), kind_(Kind::boolean) { u_.num = 0; }
    Value(double d) noexcept : kind_(Kind::number) { u_.num = d; }
    Value(int i) noexcept : Value(static_cast<double>(i)) {}
    Value(std::string_view s);
    Value(const std::string& s) : Value(std::string_view(s)) {}
    Value(const char* s) : Value(std::string_view(s)) {}
    Value(Array a);
    Value(Object o);

    Value(const Value& other);
    // Moves never allocate for what the program holds (handles, owned
    // trees, inline values), so containers of values grow without copying.
    Value(Value&& other) noexcept;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    ~Value() {
        if (store_ != kView) release();
    }

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::null; }
    bool isBool() const { return kind_ == Kind::boolean; }
    bool isNumber() const { return kind_ == Kind::number; }
    bool isString() const { return kind_ == Kind::string; }
    bool isArray() const { return kind_ == Kind::array; }
    bool isObject() const { return kind_ == Kind::object; }

    // Accessors; a value of another kind reads as false, 0, "" or empty.
    bool asBool() const { return kind_ == Kind::boolean && size_ != 0; }
    double asNumber() const { return kind_ == Kind::number ? u_.num : 0; }
    std::string_view asString() const {
        if (kind_ != Kind::string) return {};
        const Value& n = node();
        return {n.u_.str, n.size_};
    }
    std::span<const Value> asArray() const {
        if (kind_ != Kind::array) return {};
        const Value& n = node();
        return {n.u_.arr, n.size_};
    }
    ObjectView asObject() const;

    // Member lookup: null when this is not an object or the member is absent.
    const Value& operator[](std::string_view key) const;

    bool operator==(const Value& other) const;

private:
    friend class Member;
    friend class ObjectView;
    friend struct detail::Tree;
    friend class detail::Reader;
    friend class Document;
    friend Value keepPart(Value&& whole, const Value& part);

    // How a value holds what it points to.
    static constexpr uint8_t kView = 0;   // inline, or a view into memory someone else owns
    static constexpr uint8_t kOwned = 1;  // a heap block of its own (values the program builds)
    static constexpr uint8_t kRoot = 2;   // a counted reference to a decoded document

    struct RawTag {};
    Value(RawTag, const Value& o) noexcept
        : u_(o.u_), size_(o.size_), kind_(o.kind_), store_(o.store_), keyLen_(o.keyLen_) {}
    union Payload {
        double num;
        const char* str;
        const Value* arr;
        const Member* obj;
        detail::Doc* doc;
    };
    Value(RawTag, Kind k, Payload u, uint32_t n, uint8_t store = kView) noexcept
        : u_(u), size_(n), kind_(k), store_(store) {}

    // Sets the size to `count` and, unless it is 0, returns a heap block of
    // `bytes` that the value owns from then on (null otherwise).
    void* ownBlock(size_t count, size_t bytes);
    // The node this value stands for: a root handle stands for its document's root.
    const Value& node() const;
    void release() noexcept;
    void setRaw(const Value& o) noexcept {
        u_ = o.u_;
        size_ = o.size_;
        kind_ = o.kind_;
        store_ = o.store_;
    }
    void clearRaw() noexcept {
        u_.num = 0;
        size_ = 0;
        kind_ = Kind::null;
        store_ = kView;
    }
    bool needsCopy() const { return store_ != kRoot && size_ != 0 && kind_ >= Kind::string; }

    Payload u_;
    uint32_t size_ = 0;  // text bytes, elements or members; a boolean's truth
    Kind kind_ = Kind::null;
    uint8_t store_ = kView;
    // The name length of the member this value belongs to (0xFFFF: the
    // length is stored in the 8 bytes before the name).
    uint16_t keyLen_ = 0;
};
static_assert(sizeof(Value) == 16);

// One member of an object: its name and its value. Structured bindings give
// both (`for (const auto& [name, value] : v.asObject())`).
class Member {
public:
    std::string_view key() const {
        if (second.keyLen_ != 0xFFFF) return {key_, second.keyLen_};
        uint64_t n;
        __builtin_memcpy(&n, key_ - 8, 8);
        return {key_, static_cast<size_t>(n)};
    }
    const Value& value() const { return second; }
    template <size_t I>
    decltype(auto) get() const {
        if constexpr (I == 0) return key();
        else return (second);
    }

    Value second;  // named as in a map entry, so `it->second` reads alike

private:
    friend class Value;
    friend struct detail::Tree;
    friend class detail::Reader;
    Member(Value::RawTag t, const Member& o) noexcept : second(t, o.second), key_(o.key_) {}
    Member(Value&& v, const char* key);
    const char* key_;
};
static_assert(sizeof(Member) == 24);

// The members of an object, sorted by name without duplicates.
class ObjectView {
public:
    ObjectView() = default;
    ObjectView(const Member* data, size_t n) : data_(data), n_(n) {}
    const Member* begin() const { return data_; }
    const Member* end() const { return data_ + n_; }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    // The member named `key`, or end().
    const Member* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != end(); }

private:
    const Member* data_ = nullptr;
    size_t n_ = 0;
};

namespace detail {
// What a root handle points to; the rest of a document lives in tree.hpp.
struct Doc {
    std::atomic<uint32_t> refs{1};
    Value root;
};
}  // namespace detail

inline const Value& Value::node() const { return store_ == kRoot ? u_.doc->root : *this; }

inline ObjectView Value::asObject() const {
    if (kind_ != Kind::object) return {};
    const Value& n = node();
    return {n.u_.obj, n.size_};
}

// Why a text did not decode.
enum class JsonFailure : uint8_t {
    none,
    syntax,    // not exactly one well-formed JSON document
    tooDeep,   // nested deeper than kMaxDepth
    tooMany,   // more than kMaxValues values
    tooLarge,  // the tree does not fit in the memory the process may use
};
// The reason in words, for messages: "nested deeper than 128 levels".
std::string_view describe(JsonFailure f);

// Limits far above any real reply that bound what one reply can cost: a
// decoded value takes 16 to 28 bytes, so kMaxValues keeps the tree of a
// reply within about 450 MiB however its bytes are spent, and kMaxDepth
// keeps indented output within 256 spaces of indentation a line.
inline constexpr size_t kMaxDepth = 128;
inline constexpr size_t kMaxValues = size_t(1) << 24;

// What a decoded document keeps of the text it was read from.
enum class DocumentText : uint8_t {
    // All of it: Document::text() gives it, and a text that does not decode
    // is given back as it was.
    kept,
    // Only the texts its values point to, moved to the front of the text's
    // memory while it is read; the pages behind them are given back as the
    // tree grows, so a large reply and its tree are never both whole in
    // memory. A text that does not decode is lost (the string is emptied).
    dropped,
};

// A decoded reply: the text it was read from and its tree, in one block.
// Move-only; its values are views into it and live as long as it does.
class Document {
public:
    Document(Document&& o) noexcept : d_(std::exchange(o.d_, nullptr)) {}
    Document& operator=(Document&& o) noexcept;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    ~Document();

    const Value& root() const;
    // The bytes the document was decoded from, when it keeps them
    // (DocumentText::kept); empty otherwise.
    std::string_view text() const;
    // `node`, a value inside this document, as a Value that keeps the
    // document's memory alive: no copy is made. The document is used up.
    Value take(const Value& node) &&;

private:
    friend std::expected<Document, JsonFailure> readDocument(std::string&& text, DocumentText keep);
    explicit Document(detail::Doc* d) noexcept : d_(d) {}
    detail::Doc* d_;
};

// Decodes `text` when it is exactly one well-formed JSON document (white
// space around it allowed), keeping `text` as the document's memory. Numbers
// are doubles; -0 stays negative; a number beyond the double range, a raw
// control character in a string or anything after the document make it
// undecodable, and so do the limits above. Invalid UTF-8 and lone surrogate
// escapes decode as U+FFFD; an object's last duplicate member wins.
// Documents of 4 GiB or more are not decoded. On failure `text` is left as
// it was when `keep` is DocumentText::kept, and emptied otherwise.
std::expected<Document, JsonFailure> readDocument(std::string&& text, DocumentText keep = DocumentText::kept);

// `part`, a value inside `whole`, as a Value of its own. When `whole` is the
// only handle on a decoded document, the document is kept and nothing is
// copied; otherwise `part` is copied.
Value keepPart(Value&& whole, const Value& part);

// The same, as a Value (a handle on the document, which keeps only the
// texts its values need); nullopt when it does not decode.
std::optional<Value> parseJSON(std::string_view text);
std::optional<Value> parseJSON(std::string&& text);
inline std::optional<Value> parseJSON(const char* text) { return parseJSON(std::string_view(text)); }

// The members of a document that is one object, in document order with
// duplicates kept; nullopt for anything else.
using MemberList = std::vector<std::pair<std::string, Value>>;
std::optional<MemberList> parseJSONMembers(std::string_view text);

// Writes `v` compactly, members sorted by name.
std::string writeCompact(const Value& v);
// Writes `v` indented by two spaces per level, with no final line feed.
std::string writeIndented(const Value& v);
// The same, appended to `out`; whenever `out` holds `chunk` bytes or more it
// goes to `sink` and is emptied, so a document is written in pieces of about
// `chunk` bytes (long texts included) and `out` never holds much more. What
// remains at the end stays in `out`.
using TextSink = std::function<void(std::string_view)>;
void writeIndented(const Value& v, std::string& out, const TextSink& sink, size_t chunk);
void writeCompact(const Value& v, std::string& out, const TextSink& sink, size_t chunk);

// Pieces of the writer for records written by hand (the configuration file).
void appendJSONString(std::string& out, std::string_view s);
void appendJSONNumber(std::string& out, double d);

// The three conversions commands read replies through.
// The text itself, or "" for any other kind.
std::string fieldText(const Value& v);
// An id's text: a number rounded half-to-even with no fraction or exponent,
// a text unchanged, "" otherwise.
std::string idText(const Value& v);
// The elements of an array, or an empty list for any other kind.
std::span<const Value> itemList(const Value& v);

}  // namespace qm

template <>
struct std::tuple_size<qm::Member> : std::integral_constant<size_t, 2> {};
template <>
struct std::tuple_element<0, qm::Member> {
    using type = std::string_view;
};
template <>
struct std::tuple_element<1, qm::Member> {
    using type = const qm::Value;
};
