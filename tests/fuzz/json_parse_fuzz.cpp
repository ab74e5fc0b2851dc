// The strict JSON reader on any bytes; what it accepts, the writer writes back
// (compact and pretty) into text that reads as the same value.
#include "fuzz_check.h"

#include <orvik/common/json.h>
#include <orvik/common/utf.h>

using orvik::json::Value;
using orvik::json::Writer;

namespace {

// Numbers other than unsigned integers keep only their kind in a Value, so
// they are written as a number of the same kind.
void write_value(Writer& w, const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null: w.null(); break;
        case Value::Kind::Bool: w.boolean(v.boolean); break;
        case Value::Kind::Unsigned: w.u64(v.u64); break;
        case Value::Kind::Negative: w.i64(-1); break;
        case Value::Kind::Float: w.raw("0.5"); break;
        case Value::Kind::String: w.string(v.str); break;
        case Value::Kind::Array:
            w.begin_array();
            for (const Value& item : v.items) write_value(w, item);
            w.end_array();
            break;
        case Value::Kind::Object:
            w.begin_object();
            for (const auto& [k, item] : v.members) {
                w.key(k);
                write_value(w, item);
            }
            w.end_object();
            break;
    }
}

bool same(const Value& a, const Value& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Value::Kind::Bool: return a.boolean == b.boolean;
        case Value::Kind::Unsigned: return a.u64 == b.u64;
        case Value::Kind::String: return a.str == b.str;
        case Value::Kind::Array:
            if (a.items.size() != b.items.size()) return false;
            for (std::size_t i = 0; i < a.items.size(); ++i)
                if (!same(a.items[i], b.items[i])) return false;
            return true;
        case Value::Kind::Object:
            if (a.members.size() != b.members.size()) return false;
            for (std::size_t i = 0; i < a.members.size(); ++i)
                if (a.members[i].first != b.members[i].first ||
                    !same(a.members[i].second, b.members[i].second))
                    return false;
            return true;
        default: return true;
    }
}

std::size_t depth(const Value& v) {
    std::size_t d = 0;
    for (const Value& item : v.items) d = std::max(d, depth(item));
    for (const auto& m : v.members) d = std::max(d, depth(m.second));
    return (v.is_array() || v.is_object()) ? d + 1 : d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = orvik::fuzz::as_text(data, size);
    // The first byte also picks a depth limit, so that the limit's edge is reached.
    const std::size_t max_depth = size > 0 ? 1 + data[0] % 8 : orvik::json::MAX_NESTING;
    for (const std::size_t limit : {orvik::json::MAX_NESTING, max_depth}) {
        const std::optional<Value> v = orvik::json::parse(text, limit);
        if (!v) continue;
        FUZZ_CHECK(orvik::utf::is_valid_utf8(text));
        FUZZ_CHECK(depth(*v) <= limit);
        for (const auto style : {Writer::Style::Compact, Writer::Style::Pretty}) {
            Writer w(style);
            write_value(w, *v);
            const std::string out = w.take();
            FUZZ_CHECK(orvik::utf::is_valid_utf8(out));
            const std::optional<Value> again = orvik::json::parse(out, limit);
            FUZZ_CHECK(again.has_value());
            FUZZ_CHECK(same(*v, *again));
            Writer w2(style);
            write_value(w2, *again);
            FUZZ_CHECK(w2.str() == out);
        }
    }
    return 0;
}
