#pragma once
// The first JSON reader and writer of the program, kept in the test tree as
// the model the fast reader and writer are checked against: a std::variant
// tree with a std::map per object, simple and obviously right, slow.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm::reference {

class Value {
public:
    using Array = std::vector<Value>;
    // Members in byte order of their names; the last duplicate wins.
    using Object = std::map<std::string, Value, std::less<>>;
    enum class Kind { null, boolean, number, string, array, object };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : data_(b) {}
    Value(double d) : data_(d) {}
    Value(int i) : data_(static_cast<double>(i)) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(Array a) : data_(std::move(a)) {}
    Value(Object o) : data_(std::move(o)) {}

    Value(const Value&) = default;
    Value(Value&&) noexcept = default;
    Value& operator=(const Value&) = default;
    // The tear-down's work list may fail to allocate; in a test run that
    // ends the run either way.
    Value& operator=(Value&&) noexcept = default;  // NOLINT(bugprone-exception-escape)
    // Tears deep trees down without recursion.
    ~Value();  // NOLINT(bugprone-exception-escape)

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool isNull() const { return kind() == Kind::null; }
    bool isBool() const { return kind() == Kind::boolean; }
    bool isNumber() const { return kind() == Kind::number; }
    bool isString() const { return kind() == Kind::string; }
    bool isArray() const { return kind() == Kind::array; }
    bool isObject() const { return kind() == Kind::object; }

    // Accessors; each requires the matching kind.
    bool asBool() const { return std::get<bool>(data_); }
    double asNumber() const { return std::get<double>(data_); }
    const std::string& asString() const { return std::get<std::string>(data_); }
    const Array& asArray() const { return std::get<Array>(data_); }
    Array& asArray() { return std::get<Array>(data_); }
    const Object& asObject() const { return std::get<Object>(data_); }
    Object& asObject() { return std::get<Object>(data_); }

    // Member lookup: null when this is not an object or the member is absent.
    const Value& operator[](std::string_view key) const;

    bool operator==(const Value&) const = default;

private:
    std::variant<std::monostate, bool, double, std::string, Array, Object> data_;
};

// Decodes `text` when it is exactly one well-formed JSON document (white
// space around it allowed). Numbers are doubles; -0 stays negative; a number
// beyond the double range, nesting deeper than kMaxDepth, a raw control
// character in a string or anything after the document make it undecodable.
// Invalid UTF-8 and lone surrogate escapes decode as U+FFFD.
inline constexpr size_t kMaxDepth = 128;

std::optional<Value> parseJSON(std::string_view text);
// The members of a document that is one object, in document order with
// duplicates kept; nullopt for anything else.
using MemberList = std::vector<std::pair<std::string, Value>>;
std::optional<MemberList> parseJSONMembers(std::string_view text);

// Writes `v` compactly, members sorted by name.
std::string writeCompact(const Value& v);
// Writes `v` indented by two spaces per level, with no final line feed.
std::string writeIndented(const Value& v);

// Pieces of the writer for records written by hand (the configuration file).
void appendJSONString(std::string& out, std::string_view s);
void appendJSONNumber(std::string& out, double d);

}  // namespace qm::reference
