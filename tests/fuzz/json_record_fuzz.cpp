// Record binding on any parsed value: every field kind, both key rules, and
// the typed readers; a value read as a record keeps what was read in range.
#include "fuzz_check.h"

#include <orvik/common/json.h>

using namespace orvik::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const unsigned mode = data[0];
    const std::optional<Value> v = parse(orvik::fuzz::as_text(data + 1, size - 1));
    if (!v) return 0;

    bool b = false;
    std::uint64_t n = 0;
    std::string s;
    std::optional<std::string> os;
    std::optional<std::uint64_t> on;
    std::vector<std::string> list;
    std::map<std::string, std::string> map;
    std::uint8_t small = 0;
    const Need need = (mode & 1) ? Need::Required : Need::Optional;
    const Keys keys = (mode & 2) ? Keys::RefuseUndeclared : Keys::SkipUndeclared;
    const Field fields[] = {
        field("b", b, need),
        field("n", n),
        field("s", s, need),
        field("os", os),
        field("on", on),
        field("list", list),
        field("map", [&](const Value& x) { return read_string_map(x, map); }),
        field("small", [&](const Value& x) { return read_uint(x, small); }),
    };
    const bool ok = read_record(*v, std::span<const Field>(fields), keys);
    if (ok && need == Need::Required) {
        // Required fields were there: an object names them, an array holds them first.
        if (v->is_object()) {
            bool saw_b = false, saw_s = false;
            for (const auto& m : v->members) {
                saw_b |= m.first == "b";
                saw_s |= m.first == "s";
            }
            FUZZ_CHECK(saw_b && saw_s);
        } else {
            FUZZ_CHECK(v->is_array() && v->items.size() >= 3);
        }
    }
    if (ok && v->is_array()) FUZZ_CHECK(v->items.size() <= std::size(fields));
    if (ok && keys == Keys::RefuseUndeclared && v->is_object()) {
        for (const auto& m : v->members) {
            bool declared = false;
            for (const Field& f : fields) declared |= f.name == m.first;
            FUZZ_CHECK(declared);
        }
    }

    // The plain readers on the value itself.
    std::uint64_t capped = 0;
    if (read_u64(*v, capped, mode)) FUZZ_CHECK(capped <= mode);
    read_bool(*v, b);
    read_string(*v, s);
    read_string_or_null(*v, os);
    read_u64_or_null(*v, on);
    read_string_array(*v, list);
    return 0;
}
