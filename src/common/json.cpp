/*
 * Parses JSON into Value trees through nlohmann's event-driven (SAX) parser, reads typed fields
 * and whole records from those trees, and writes JSON text. parse first rejects inputs the parser
 * would mishandle; TreeBuilder then turns each event into a Value appended under the innermost
 * open container and enforces the depth limit. The field helpers wrap the typed readers in
 * closures bound to caller variables, and read_record calls them per member or element. Writer
 * streams tokens into one string, tracking for each open container whether a comma is due.
 */
#include "orvik/common/json.h"

#include <nlohmann/json.hpp>

#include <charconv>

namespace orvik::json {
namespace {

// Builds the Value tree from the parser's events; the depth check lives here
// because the parser itself has no limit.
class TreeBuilder {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    explicit TreeBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

    bool null() { return put(Value{}); }
    bool boolean(bool b) {
        Value v;
        v.kind = Value::Kind::Bool;
        v.boolean = b;
        return put(std::move(v));
    }
    bool number_integer(number_integer_t) {
        // Only negative integers arrive here; the sign alone is enough to refuse them later.
        Value v;
        v.kind = Value::Kind::Negative;
        return put(std::move(v));
    }
    bool number_unsigned(number_unsigned_t n) {
        Value v;
        v.kind = Value::Kind::Unsigned;
        v.u64 = n;
        return put(std::move(v));
    }
    // The number and its source text are dropped; only the kind is kept, so typed readers refuse
    // floats by kind.
    bool number_float(number_float_t, const string_t&) {
        Value v;
        v.kind = Value::Kind::Float;
        return put(std::move(v));
    }
    bool string(string_t& s) {
        Value v;
        v.kind = Value::Kind::String;
        v.str = std::move(s);
        return put(std::move(v));
    }
    // Returning false stops the parse; binary values cannot come from JSON text.
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Value::Kind::Object); }
    // Held until the member's value arrives, when put pairs the two.
    bool key(string_t& k) {
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::Kind::Array); }
    bool end_array() { return close(); }
    // Any syntax error aborts; sax_parse then returns false.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    std::optional<Value> result() {
        // done_ is set only once the root value is complete, so an unfinished document yields
        // nothing.
        if (!done_) return std::nullopt;
        return std::move(root_);
    }

private:
    bool open(Value::Kind kind) {
        // stack_ holds the open containers, so a new one would sit at depth stack_.size()+1; with
        // the default 127, the 128th nested level fails.
        if (stack_.size() + 1 > max_depth_) return false;
        Value v;
        v.kind = kind;
        if (!put(std::move(v))) return false;
        // last_ is the container just inserted, which becomes the parent of the values that
        // follow.
        stack_.push_back(last_);
        return true;
    }
    bool close() {
        stack_.pop_back();
        // Closing the outermost container completes the document.
        if (stack_.empty()) done_ = true;
        return true;
    }
    // Pointers on stack_ stay valid: appending can move only earlier siblings inside the innermost
    // open container, and those are already closed.
    bool put(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            last_ = &root_;
            // A scalar root is the whole document.
            if (root_.kind != Value::Kind::Object && root_.kind != Value::Kind::Array) done_ = true;
            return true;
        }
        Value* parent = stack_.back();
        if (parent->kind == Value::Kind::Array) {
            parent->items.push_back(std::move(v));
            last_ = &parent->items.back();
        } else {
            // Members go into a vector in document order with repeats kept, so read_record can
            // detect a key given twice.
            parent->members.emplace_back(std::move(pending_key_), std::move(v));
            pending_key_.clear();
            last_ = &parent->members.back().second;
        }
        return true;
    }

    std::size_t max_depth_;
    Value root_;
    Value* last_ = nullptr;
    std::vector<Value*> stack_;
    std::string pending_key_;
    bool done_ = false;
};

}  // namespace

std::optional<Value> parse(std::string_view text, std::size_t max_depth) {
    // The parser would skip a leading byte-order mark, which is not JSON white space.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
        return std::nullopt;
    }
    // The parser takes a NUL byte for the end of its input, which would let anything follow a
    // value. A raw NUL is valid nowhere in JSON text (inside strings it must be escaped).
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    TreeBuilder builder(max_depth);
    bool ok = false;
    try {
        // The last two arguments make the parser require the input to end after the value and
        // refuse comments.
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                       nlohmann::json::input_format_t::json, true, false);
    } catch (...) { return std::nullopt; }
    // Also reached when the builder refused an event, such as nesting that is too deep.
    if (!ok) return std::nullopt;
    return builder.result();
}

bool read_bool(const Value& v, bool& out) {
    if (v.kind != Value::Kind::Bool) return false;
    out = v.boolean;
    return true;
}

// Negative and Float kinds fail here with every non-number. max is inclusive; read_uint passes its
// type's maximum.
bool read_u64(const Value& v, std::uint64_t& out, std::uint64_t max) {
    if (v.kind != Value::Kind::Unsigned || v.u64 > max) return false;
    out = v.u64;
    return true;
}

bool read_string(const Value& v, std::string& out) {
    if (v.kind != Value::Kind::String) return false;
    out = v.str;
    return true;
}

bool read_string_or_null(const Value& v, std::optional<std::string>& out) {
    if (v.kind == Value::Kind::Null) {
        // A null clears out rather than leaving its old content.
        out.reset();
        return true;
    }
    if (v.kind != Value::Kind::String) return false;
    out = v.str;
    return true;
}

bool read_u64_or_null(const Value& v, std::optional<std::uint64_t>& out) {
    if (v.kind == Value::Kind::Null) {
        out.reset();
        return true;
    }
    if (v.kind != Value::Kind::Unsigned) return false;
    out = v.u64;
    return true;
}

bool read_string_array(const Value& v, std::vector<std::string>& out) {
    if (v.kind != Value::Kind::Array) return false;
    // Built aside and moved in only at the end, so a wrong element leaves out unchanged.
    std::vector<std::string> list;
    list.reserve(v.items.size());
    for (const Value& item : v.items) {
        if (item.kind != Value::Kind::String) return false;
        list.push_back(item.str);
    }
    out = std::move(list);
    return true;
}

bool read_string_map(const Value& v, std::map<std::string, std::string>& out) {
    if (v.kind != Value::Kind::Object) return false;
    std::map<std::string, std::string> map;
    for (const auto& [name, value] : v.members) {
        if (value.kind != Value::Kind::String) return false;
        // A later repeat of a name overwrites the earlier value.
        map[name] = value.str;
    }
    out = std::move(map);
    return true;
}

Field field(std::string_view name, bool& out, Need need) {
    // Each closure holds a reference to out, so the target must outlive the Field and every
    // read_record call that uses it.
    return {name, need, [&out](const Value& v) { return read_bool(v, out); }};
}
Field field(std::string_view name, std::uint64_t& out, Need need) {
    return {name, need, [&out](const Value& v) { return read_u64(v, out); }};
}
Field field(std::string_view name, std::string& out, Need need) {
    return {name, need, [&out](const Value& v) { return read_string(v, out); }};
}
Field field(std::string_view name, std::optional<std::string>& out, Need need) {
    return {name, need, [&out](const Value& v) { return read_string_or_null(v, out); }};
}
Field field(std::string_view name, std::optional<std::uint64_t>& out, Need need) {
    return {name, need, [&out](const Value& v) { return read_u64_or_null(v, out); }};
}
Field field(std::string_view name, std::vector<std::string>& out, Need need) {
    return {name, need, [&out](const Value& v) { return read_string_array(v, out); }};
}
// For other types: read receives the value and returns false to fail the whole record.
Field field(std::string_view name, std::function<bool(const Value&)> read, Need need) {
    return {name, need, std::move(read)};
}

bool read_record(const Value& v, std::span<const Field> fields, Keys keys) {
    if (v.kind == Value::Kind::Array) {
        // Positional form: more elements than fields fail, and fewer leave the rest unset. With
        // fields a and required b, the array [1] fails on b.
        if (v.items.size() > fields.size()) return false;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i < v.items.size()) {
                // Reads write straight into the caller's variables, so a failure part way leaves
                // earlier fields already written.
                if (!fields[i].read(v.items[i])) return false;
            } else if (fields[i].need == Need::Required) {
                return false;
            }
        }
        return true;
    }
    if (v.kind != Value::Kind::Object) return false;
    // Records have a handful of fields: a linear scan beats any index.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [name, value] : v.members) {
        std::size_t i = 0;
        while (i < fields.size() && fields[i].name != name) ++i;
        if (i == fields.size()) {
            if (keys == Keys::RefuseUndeclared) return false;
            continue;
        }
        // A declared key given twice fails even when both values are valid.
        if (seen[i]) return false;
        seen[i] = true;
        if (!fields[i].read(value)) return false;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i] && fields[i].need == Need::Required) return false;
    }
    return true;
}

void append_string(std::string& out, std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the pending run of bytes that need no escape
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Eight bytes at a time while none is a control character, quote or backslash.
        constexpr std::uint64_t ONES = 0x0101010101010101ULL, HIGH = 0x8080808080808080ULL;
        while (i + 8 <= s.size()) {
            std::uint64_t w;
            __builtin_memcpy(&w, s.data() + i, 8);
            // XOR zeroes bytes equal to a quote or backslash, so all three tests become a search
            // for a byte below a threshold.
            const std::uint64_t quote = w ^ (ONES * '"'), slash = w ^ (ONES * '\\');
            // A set high bit in flags marks a byte below 0x20, a zeroed byte, or one above such a
            // byte through borrow. Bytes of 0x80 and up never mark themselves. A false mark only
            // sends the loop to the byte-by-byte check, which decides.
            const std::uint64_t flags =
                ((w - ONES * 0x20) & ~w) | ((quote - ONES) & ~quote) | ((slash - ONES) & ~slash);
            // On any mark, the bytes are tested one at a time from i.
            if (flags & HIGH) break;
            i += 8;
        }
        if (i >= s.size()) break;
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // Bytes needing no escape stay in the pending run and are copied later in one append.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Flushes the run before writing the escape; the next run starts after this byte.
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default: {
                const char esc[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
                out.append(esc, 6);
            }
        }
    }
    // The final run, which is all of s when nothing needed escaping.
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

Writer::Writer(Style style, std::size_t reserve) : style_(style) { out_.reserve(reserve); }

// Writes what must precede a value. Right after a key it writes nothing, since the key already did
// the comma and indent. At top level it also writes nothing. Otherwise it writes a comma unless
// the value is first in its container, and in Pretty a line feed plus two spaces per open level.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    Level& level = stack_.back();
    if (!level.empty) out_.push_back(',');
    level.empty = false;
    if (style_ == Style::Pretty) {
        out_.push_back('\n');
        out_.append(2 * stack_.size(), ' ');
    }
}

void Writer::open(char c) {
    before_value();
    out_.push_back(c);
    stack_.push_back(Level{});
}

void Writer::close(char c) {
    // Pretty puts the closing bracket on its own line only when the container had content, so
    // empty containers print as [] or {}.
    const bool empty = stack_.back().empty;
    stack_.pop_back();
    if (style_ == Style::Pretty && !empty) {
        out_.push_back('\n');
        // Indented after popping, so the bracket lines up with the line that opened the container.
        out_.append(2 * stack_.size(), ' ');
    }
    out_.push_back(c);
}

Writer& Writer::begin_object() {
    open('{');
    return *this;
}
Writer& Writer::end_object() {
    close('}');
    return *this;
}
Writer& Writer::begin_array() {
    open('[');
    return *this;
}
Writer& Writer::end_array() {
    close(']');
    return *this;
}

Writer& Writer::key(std::string_view k) {
    before_value();
    append_string(out_, k);
    out_.append(style_ == Style::Pretty ? ": " : ":");
    // Makes the next value follow the colon directly, with no comma or line feed.
    after_key_ = true;
    return *this;
}

Writer& Writer::string(std::string_view s) {
    before_value();
    append_string(out_, s);
    return *this;
}

Writer& Writer::string_or_null(const std::optional<std::string>& s) { return s ? string(*s) : null(); }

Writer& Writer::boolean(bool b) {
    before_value();
    out_.append(b ? "true" : "false");
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_.append("null");
    return *this;
}

Writer& Writer::u64(std::uint64_t n) {
    before_value();
    // Twenty-four characters hold any 64-bit integer: at most 20 digits, or a sign and 19.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
    return *this;
}

Writer& Writer::i64(std::int64_t n) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
    return *this;
}

Writer& Writer::raw(std::string_view json) {
    before_value();
    // Inserted as is; only the comma and indent before it come from the writer.
    out_.append(json);
    return *this;
}

}  // namespace orvik::json
