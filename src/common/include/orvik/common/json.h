// Strict JSON reading into records, and the one JSON writer of the project.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::json {

struct Member;

// A parsed JSON value. Object members keep document order and repeated keys,
// so that the record binding can tell a repeated key from a single one.
struct Value {
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t u64 = 0;     // Kind::Unsigned: a non-negative integer without fraction or exponent
    std::string str;           // Kind::String: the decoded UTF-8 text
    std::vector<Value> items;  // Kind::Array
    // Kind::Object. A vector of a type still incomplete here is allowed; a
    // std::pair of one is not (clang refuses it with libstdc++).
    std::vector<Member> members;

    bool is_null() const { return kind == Kind::Null; }
    bool is_object() const { return kind == Kind::Object; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_string() const { return kind == Kind::String; }
};

// One object member: the key and its value, as a pair would hold them.
struct Member {
    std::string first;
    Value second;
    Member() = default;
    Member(std::string k, Value v) : first(std::move(k)), second(std::move(v)) {}
};

// Nesting depth allowed by the library, the broker and the updater: a value
// nested 128 levels deep (the outermost counting as the first) fails.
inline constexpr std::size_t MAX_NESTING = 127;

// Parses exactly one JSON value (RFC 8259) with only JSON white space (space,
// tab, line feed, carriage return) around it. Fails on invalid UTF-8, unpaired
// surrogate escapes, a byte-order mark, trailing text, and arrays or objects
// nested deeper than max_depth.
std::optional<Value> parse(std::string_view text, std::size_t max_depth = MAX_NESTING);

// ---- typed readers: each returns false on a wrong type -------------------
bool read_bool(const Value& v, bool& out);
bool read_u64(const Value& v, std::uint64_t& out,
              std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
bool read_string(const Value& v, std::string& out);
bool read_string_or_null(const Value& v, std::optional<std::string>& out);
bool read_u64_or_null(const Value& v, std::optional<std::uint64_t>& out);
bool read_string_array(const Value& v, std::vector<std::string>& out);
template <class T>
bool read_uint(const Value& v, T& out) {
    std::uint64_t x = 0;
    if (!read_u64(v, x, std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(x);
    return true;
}
// A map of names to string values (an object whose values are all strings);
// a repeated name keeps the later value.
bool read_string_map(const Value& v, std::map<std::string, std::string>& out);

// ---- record binding --------------------------------------------------------
enum class Need : std::uint8_t { Optional, Required };

struct Field {
    std::string_view name;
    Need need = Need::Optional;
    std::function<bool(const Value&)> read;  // false: wrong type or content
};

Field field(std::string_view name, bool& out, Need need = Need::Optional);
Field field(std::string_view name, std::uint64_t& out, Need need = Need::Optional);
Field field(std::string_view name, std::string& out, Need need = Need::Optional);
Field field(std::string_view name, std::optional<std::string>& out, Need need = Need::Optional);
Field field(std::string_view name, std::optional<std::uint64_t>& out, Need need = Need::Optional);
Field field(std::string_view name, std::vector<std::string>& out, Need need = Need::Optional);
Field field(std::string_view name, std::function<bool(const Value&)> read, Need need = Need::Optional);

enum class Keys : std::uint8_t { SkipUndeclared, RefuseUndeclared };

// Reads an object or an array into the fields:
// - object: declared keys matched exactly; undeclared keys skipped (or refused
//   with Keys::RefuseUndeclared); a declared key given twice fails; a missing
//   key keeps its default, a missing required key fails;
// - array: the values in declared order; missing trailing fields keep their
//   defaults unless required; more values than fields fail;
// - anything else fails.
bool read_record(const Value& v, std::span<const Field> fields, Keys keys = Keys::SkipUndeclared);
inline bool read_record(const Value& v, std::initializer_list<Field> fields,
                        Keys keys = Keys::SkipUndeclared) {
    return read_record(v, std::span<const Field>(fields.begin(), fields.size()), keys);
}

// ---- writing ------------------------------------------------------------------
// Appends s as a JSON string: quote and backslash escaped, \b \t \n \f \r,
// other characters below U+0020 as \u00xx (lowercase hex), all else raw bytes.
void append_string(std::string& out, std::string_view s);

// Builds one JSON text. Compact by default; Pretty is the two-space layout
// (each member or element on its own line, ": " after keys, "[]" and "{}" for
// empty containers, no line feed at the end).
class Writer {
public:
    enum class Style : std::uint8_t { Compact, Pretty };
    explicit Writer(Style style = Style::Compact, std::size_t reserve = 128);

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);
    Writer& string(std::string_view s);
    Writer& string_or_null(const std::optional<std::string>& s);
    Writer& boolean(bool b);
    Writer& null();
    Writer& u64(std::uint64_t n);
    Writer& i64(std::int64_t n);
    // Appends already encoded JSON as one value.
    Writer& raw(std::string_view json);

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    void open(char c);
    void close(char c);
    Style style_;
    std::string out_;
    struct Level {
        bool empty = true;
    };
    std::vector<Level> stack_;
    bool after_key_ = false;
};

}  // namespace orvik::json
