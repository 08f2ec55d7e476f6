#pragma once
// The program's JSON: the decoded replies it reads and the values it builds
// to write (request bodies, JSON output, the configuration file, the
// sandbox's replies and records). Four types, each with one way of holding
// memory:
//
//   Value         a view: 16 bytes, trivially copyable, never owns and never
//                 copies. Null, booleans and numbers are inline; a text, an
//                 array or an object points at memory a Document or a
//                 JsonTree owns, and must not outlive it.
//   Document      a decoded text: its bytes (which its texts point into) and
//                 an arena holding every node, each array's elements and
//                 each object's members side by side, the members sorted by
//                 name once when the object is read. Move-only; root() is
//                 the view of its tree.
//   DocumentPart  a view into a document together with a shared handle on
//                 that document, for a part that must outlive the step that
//                 found it (the reply of an exchange, a looked-up record).
//   JsonTree      a tree the program builds, from nullptr, booleans, numbers,
//                 texts, JsonTree::Array and JsonTree::Object; it owns its
//                 heap blocks and view() reads it. Moving one steals its
//                 blocks; copying one, or a Value into one (copyOf), copies.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace qm {

class Member;
class ObjectView;
class JsonTree;
namespace detail {
struct DocData;
struct Tree;
}  // namespace detail

// A view of one JSON value (see above): copying it copies 16 bytes.
class Value {
public:
    enum class Kind : uint8_t { null, boolean, number, string, array, object };

    Value() noexcept { u_.num = 0; }
    Value(std::nullptr_t) noexcept : Value() {}
    Value(bool b) noexcept : size_(b ? 1 : 0), kind_(Kind::boolean) { u_.num = 0; }
    Value(double d) noexcept : kind_(Kind::number) { u_.num = d; }
    Value(int i) noexcept : Value(static_cast<double>(i)) {}
    // A text needs memory that someone owns: build a JsonTree. (Without
    // these, a string literal would quietly read as `true`.)
    Value(const char*) = delete;
    Value(std::string_view) = delete;
    Value(const std::string&) = delete;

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
        return {u_.str, size_};
    }
    std::span<const Value> asArray() const {
        if (kind_ != Kind::array) return {};
        return {u_.arr, size_};
    }
    ObjectView asObject() const;

    // Member lookup: null when this is not an object or the member is absent.
    const Value& operator[](std::string_view key) const;

    bool operator==(const Value& other) const;

private:
    friend class Member;
    friend struct detail::Tree;

    union Payload {
        double num;
        const char* str;
        const Value* arr;
        const Member* obj;
    };
    Value(Kind k, Payload u, uint32_t n) noexcept : u_(u), size_(n), kind_(k) {}

    Payload u_;
    uint32_t size_ = 0;  // text bytes, elements or members; a boolean's truth
    Kind kind_ = Kind::null;
    uint8_t spare_ = 0;
    // The name length of the member this value belongs to (0xFFFF: the
    // length is stored in the 8 bytes before the name).
    uint16_t keyLen_ = 0;
};
static_assert(sizeof(Value) == 16);
static_assert(std::is_trivially_copyable_v<Value>);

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
    friend struct detail::Tree;
    Member(Value v, const char* key) noexcept : second(v), key_(key) {}
    const char* key_;
};
static_assert(sizeof(Member) == 24);
static_assert(std::is_trivially_copyable_v<Member>);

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

inline ObjectView Value::asObject() const {
    if (kind_ != Kind::object) return {};
    return {u_.obj, size_};
}

// A tree the program builds. Each text, array and object in it is a heap
// block of its own that the tree frees; a moved-from tree is null.
class JsonTree {
public:
    using Array = std::vector<JsonTree>;
    using Object = std::map<std::string, JsonTree, std::less<>>;

    JsonTree() noexcept = default;
    JsonTree(std::nullptr_t) noexcept {}
    JsonTree(bool b) noexcept : root_(b) {}
    JsonTree(double d) noexcept : root_(d) {}
    JsonTree(int i) noexcept : root_(i) {}
    JsonTree(std::string_view s);
    JsonTree(const std::string& s) : JsonTree(std::string_view(s)) {}
    JsonTree(const char* s) : JsonTree(std::string_view(s)) {}
    JsonTree(Array a);
    JsonTree(Object o);
    // A copy of `v` and everything in it, wherever it lives.
    static JsonTree copyOf(const Value& v);

    JsonTree(JsonTree&& o) noexcept : root_(std::exchange(o.root_, Value())) {}
    JsonTree& operator=(JsonTree&& o) noexcept {
        if (this != &o) {
            destroy(root_);
            root_ = std::exchange(o.root_, Value());
        }
        return *this;
    }
    JsonTree(const JsonTree& o) : JsonTree(copyOf(o.root_)) {}
    JsonTree& operator=(const JsonTree& o) {
        if (this != &o) *this = copyOf(o.root_);
        return *this;
    }
    ~JsonTree() { destroy(root_); }

    // The tree as a view; it reads this tree's memory.
    Value view() const { return root_; }

private:
    static void destroy(const Value& v) noexcept;
    Value root_;
};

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

// A decoded text: the text it was read from and its tree, in one block.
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

private:
    friend struct detail::Tree;
    explicit Document(detail::DocData* d) noexcept : d_(d) {}
    detail::DocData* d_;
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

// A value inside a document and a shared handle on that document, so the
// value lives as long as this does. Copying one shares the document.
class DocumentPart {
public:
    DocumentPart() = default;
    // The root of `doc`.
    explicit DocumentPart(Document doc);
    // `part`, a value inside `*doc`.
    DocumentPart(std::shared_ptr<const Document> doc, const Value& part) noexcept
        : doc_(std::move(doc)), value_(part) {}

    const Value& value() const { return value_; }
    // `inside`, a value inside the same document, sharing it.
    DocumentPart part(const Value& inside) const { return {doc_, inside}; }

private:
    std::shared_ptr<const Document> doc_;
    Value value_;
};

// The same, without its text (it keeps only the texts its values need);
// nullopt when it does not decode.
std::optional<Document> parseJSON(std::string_view text);
std::optional<Document> parseJSON(std::string&& text);
inline std::optional<Document> parseJSON(const char* text) { return parseJSON(std::string_view(text)); }

// The members of a document that is one object, in document order with
// duplicates kept. The values are views into the document the list holds.
class MemberList {
public:
    using Entry = std::pair<std::string, Value>;
    size_t size() const { return entries_.size(); }
    const Entry& operator[](size_t i) const { return entries_[i]; }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }

private:
    friend std::optional<MemberList> parseJSONMembers(std::string_view text);
    MemberList(Document doc, std::vector<Entry> entries) : doc_(std::move(doc)), entries_(std::move(entries)) {}
    Document doc_;
    std::vector<Entry> entries_;
};
// nullopt for anything but one object.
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
// The compact form with texts escaped only where JSON requires it: "<",
// DEL, C1 and other characters as they are, a byte that is not UTF-8 as
// it is. Not our output form; for handing a document to another reader.
void writeCompactMinimal(const Value& v, std::string& out, const TextSink& sink, size_t chunk);

// Pieces of the writer for records written by hand (the configuration file).
void appendJSONString(std::string& out, std::string_view s);
// `s` as a JSON string literal, for messages that quote what they were sent.
std::string quotedJSON(std::string_view s);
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
