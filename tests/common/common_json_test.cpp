/*
 * Tests the JSON reader and writer with tables of input text and expected outcomes. read_rec
 * parses the text and then maps it onto Rec through read_record with four declared fields, one of
 * them required. The object form matches fields by key, and the array form matches them by
 * position. Parse tests check the nesting limit and that only JSON white space may surround the
 * single value. Writer tests compare the exact compact and pretty output, and check that a written
 * string parses back to the same bytes.
 */
#include "orvik/common/json.h"

#include <gtest/gtest.h>

#include <string>

using namespace orvik::json;

namespace {

// The fields start with known values, so a test can see that fields missing from the text keep
// them.
struct Rec {
    bool flag = false;
    std::uint64_t count = 7;
    std::optional<std::string> label;
    std::string name;
};

// A record with one required field, as the library's and broker's records are.
bool read_rec(std::string_view text, Rec& r, Keys keys = Keys::SkipUndeclared) {
    // If parsing fails, the read fails before any field of r is touched.
    auto v = parse(text);
    if (!v) return false;
    return read_record(*v,
                       {field("flag", r.flag), field("count", r.count), field("label", r.label),
                        field("name", r.name, Need::Required)},
                       keys);
}

// ok tells whether read_rec succeeds as a whole, which takes both parsing and field mapping.
struct Case {
    const char* text;
    bool ok;
};

// In the array form, values fill the fields in declaration order. [true,1,null,"n"] sets flag,
// count, label and name. [true] fails because the required name gets no value.
TEST(JsonRecord, ObjectAndArrayForms) {
    const Case cases[] = {
        {R"({"name":"a"})", true},
        {R"(  {"name":"a","flag":true}  )", true},
        {R"({"name":"a","other":[[1,{"x":[]}],{"y":null}]})", true},  // undeclared skipped whatever it holds
        {R"({"name":"a","other":1,"other":2})", true},                // repeated undeclared key is skipped
        {R"({"name":"a","name":"b"})", false},                        // repeated declared key
        {R"({"flag":true})", false},                                  // missing required
        {R"({"Name":"a"})", false},                                   // keys are case-sensitive
        {R"([true,1,null,"n"])", true},
        {R"([true])", false},               // required trailing field missing
        {R"([true,1,null,"n",5])", false},  // more values than fields
        {R"("text")", false},
        {R"(null)", false},
        {R"({"name":"a"} x)", false},
        {R"({"name":"a"}{})", false},
        {"\xEF\xBB\xBF{\"name\":\"a\"}", false},  // byte-order mark is not white space
        {"", false},
        {"   ", false},
    };
    for (const auto& c : cases) {
        Rec r;
        EXPECT_EQ(read_rec(c.text, r), c.ok) << c.text;
    }
}

// count takes only non-negative integer tokens that fit in 64 bits. 18446744073709551615 passes
// and one more fails. -0, 1.0 and 1e2 are refused even though their values are whole. Strings must
// be valid UTF-8 after unescaping, so an escaped surrogate pair passes and either half on its own
// fails.
TEST(JsonRecord, Types) {
    const Case cases[] = {
        {R"({"name":"a","count":0})", true},
        {R"({"name":"a","count":18446744073709551615})", true},
        {R"({"name":"a","count":18446744073709551616})", false},
        {R"({"name":"a","count":-1})", false},
        {R"({"name":"a","count":-0})", false},
        {R"({"name":"a","count":1.0})", false},
        {R"({"name":"a","count":1e2})", false},
        {R"({"name":"a","count":"1"})", false},
        {R"({"name":"a","count":null})", false},
        {R"({"name":"a","flag":1})", false},
        {R"({"name":"a","flag":null})", false},
        {R"({"name":"a","flag":"true"})", false},
        {R"({"name":"a","label":null})", true},
        {R"({"name":"a","label":"x"})", true},
        {R"({"name":"a","label":3})", false},
        {R"({"name":null})", false},
        {R"({"name":"\ud83d\ude00"})", true},
        {R"({"name":"\ud83d"})", false},  // unpaired surrogate escape
        {R"({"name":"\ude00x"})", false},
        {"{\"name\":\"\xC3\x28\"}", false},  // invalid UTF-8
        {"{\"name\":\"\xED\xA0\x80\"}", false},
    };
    for (const auto& c : cases) {
        Rec r;
        EXPECT_EQ(read_rec(c.text, r), c.ok) << c.text;
    }
}

TEST(JsonRecord, ValuesAndDefaults) {
    Rec r;
    ASSERT_TRUE(read_rec(R"({"name":"a\n\u00e9","count":18446744073709551615})", r));
    EXPECT_EQ(r.name, "a\n\xC3\xA9");
    EXPECT_EQ(r.count, 18446744073709551615ULL);
    EXPECT_FALSE(r.flag);
    EXPECT_FALSE(r.label);
    Rec d;
    EXPECT_FALSE(read_rec(R"([true,3])", d));  // required name missing
}

// RefuseUndeclared turns an undeclared key, which is skipped by default, into a failure.
TEST(JsonRecord, StrictKeys) {
    Rec r;
    EXPECT_TRUE(read_rec(R"({"name":"a"})", r, Keys::RefuseUndeclared));
    EXPECT_FALSE(read_rec(R"({"name":"a","x":1})", r, Keys::RefuseUndeclared));
}

// read_uint checks against the width of its destination: 4294967295 fits a uint32_t and 4294967296
// does not.
TEST(JsonRecord, FieldWidth) {
    auto v = parse("[4294967296]");
    ASSERT_TRUE(v);
    std::uint32_t w = 0;
    EXPECT_FALSE(read_uint(v->items[0], w));
    v = parse("[4294967295]");
    EXPECT_TRUE(read_uint(v->items[0], w));
    EXPECT_EQ(w, 4294967295u);
}

// With the default limit, 127 nested arrays parse and 128 fail; the second argument replaces the
// limit. The 100000-deep input must fail without deep recursion. The last input has 1 array, 1
// object and 125 arrays, which is 127 levels, so objects count toward the limit too.
TEST(JsonParse, DepthLimit) {
    const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(parse(nested(127)));
    EXPECT_FALSE(parse(nested(128)));
    EXPECT_FALSE(parse(nested(100000)));  // no stack exhaustion
    EXPECT_TRUE(parse(nested(3), 3));
    EXPECT_FALSE(parse(nested(4), 3));
    EXPECT_TRUE(parse("[" + std::string("{\"a\":") + nested(125) + "}]"));
}

// Only JSON white space may stand around the one value; a NUL byte ends nothing.
TEST(JsonParse, OnlyWhiteSpaceAroundTheValue) {
    using namespace std::string_literals;
    // The s suffix keeps embedded NUL bytes, which a plain char pointer would end at.
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {"{} \t\r\n"s, true}, {" []"s, true},   {"{}\0junk"s, false},       {"{}\0"s, false},
        {"[1]\0"s, false},    {"\0{}"s, false}, {"[1\0]"s, false},          {"\"a\0b\""s, false},
        {"{} x"s, false},     {"{}{}"s, false}, {"\xEF\xBB\xBF{}"s, false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text).has_value(), c.ok) << testing::PrintToString(c.text);
}

// In read_string_map a repeated name overwrites the earlier one, so the map holds two entries and
// A is "3". Every value must be a string, so {"A":1} fails.
TEST(JsonMap, LaterNameWins) {
    auto v = parse(R"({"A":"1","B":"2","A":"3"})");
    ASSERT_TRUE(v);
    std::map<std::string, std::string> m;
    ASSERT_TRUE(read_string_map(*v, m));
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(m["A"], "3");
    v = parse(R"({"A":1})");
    EXPECT_FALSE(read_string_map(*v, m));
}

TEST(JsonWrite, Escaping) {
    std::string out;
    append_string(out, std::string("q\"b\\/\b\t\n\f\r\x01\x1f\x7f\xC3\xA9", 15));
    EXPECT_EQ(out, "\"q\\\"b\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xC3\xA9\"");
}

// The Writer calls chain. Compact output has no spaces, and string_or_null with nullopt writes
// null.
TEST(JsonWrite, CompactLayout) {
    Writer w;
    w.begin_object().key("a").begin_array().u64(1).i64(-2).boolean(true).null().end_array();
    w.key("b").begin_object().end_object().key("c").string_or_null(std::nullopt).end_object();
    EXPECT_EQ(w.str(), R"({"a":[1,-2,true,null],"b":{},"c":null})");
}

// Pretty style indents two spaces per level and writes ": " after each key. Empty containers stay
// as [] on their own line.
TEST(JsonWrite, PrettyLayout) {
    Writer w(Writer::Style::Pretty);
    w.begin_object().key("schema").string("s").key("files").begin_array();
    w.begin_object().key("size").u64(3).key("chunks").begin_array().end_array().end_object();
    w.end_array().key("empty").begin_array().end_array().end_object();
    EXPECT_EQ(w.str(),
              "{\n  \"schema\": \"s\",\n  \"files\": [\n    {\n      \"size\": 3,\n      \"chunks\": []\n    "
              "}\n  ],\n"
              "  \"empty\": []\n}");
}

// Every byte from 1 to 0x7F plus one four-byte UTF-8 character goes through the writer and back
// through the parser, which must return exactly the original bytes.
TEST(JsonWrite, RoundTrip) {
    Writer w;
    std::string all;
    for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
    all += "\xF0\x9F\x98\x80";
    w.begin_array().string(all).end_array();
    auto v = parse(w.str());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->items[0].str, all);
}

}  // namespace
