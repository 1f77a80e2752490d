/*
 * Checks the reading and writing of structs as JSON through a field list declared once per type. A
 * json_record overload names its struct's fields with their rules (required, optional, defaulted),
 * and the parse and dump functions work from that list. Two ways of reading are held against each
 * other, one through a tree of values and one straight from the text, and they must agree on what
 * they read. Error texts are compared whole, position included, so the columns in the tables are
 * part of what is promised.
 */
#include <gtest/gtest.h>

#include "base/json_record.hpp"
#include "support/reads_alike.hpp"

namespace qh {
namespace {

struct Inner {
    std::string id;
    // Missing and null both read as nullopt, and nullopt is written as null.
    std::optional<std::uint16_t> port;
    bool operator==(const Inner&) const = default;
};
// The static builds the list once, on first use; the tag is there to pick the overload.
inline const auto& json_record(json::tag<Inner>) {
    static const auto r = json::record<Inner>("Inner", json::required("id", &Inner::id),
                                              json::optional("port", &Inner::port));
    return r;
}

// The initialisers differ from the defaults in the record below: an Outer made in C++ starts with
// delta 0 and flag false, while one read from text without those keys gets -1 and true.
struct Outer {
    std::string name;
    std::int32_t delta = 0;
    bool flag = false;
    std::vector<Inner> inners;
    std::map<std::string, Inner> by_key;
    std::uint64_t big = 0;
    bool operator==(const Outer&) const = default;
};
// Order matters twice: keys are written in this order, and the array form fills fields by
// position, so ["n",7] sets name and delta.
inline const auto& json_record(json::tag<Outer>) {
    static const auto r = json::record<Outer>(
        "Outer", json::required("name", &Outer::name), json::defaulted("delta", &Outer::delta, -1),
        json::defaulted("flag", &Outer::flag, true), json::defaulted("inners", &Outer::inners, std::vector<Inner>{}),
        json::defaulted("by_key", &Outer::by_key, std::map<std::string, Inner>{}),
        json::defaulted("big", &Outer::big, 0u));
    return r;
}

// A field with its own value form and a record-level check.
struct Stamp {
    int day = 0;
    std::optional<int> night;
    bool operator==(const Stamp&) const = default;
};
struct DayCodec {
    std::expected<int, std::string> read(const json::Value& v) const {
        if (v.type != json::Value::Type::String) return std::unexpected(json::invalid_type(v, "a day name"));
        if (v.text == "mon") return 1;
        if (v.text == "tue") return 2;
        return std::unexpected("unknown day " + v.text);
    }
    json::ordered_json write(int d) const { return d == 1 ? "mon" : "tue"; }
};
// The same codec serves both fields. A null `night` becomes nullopt without reaching the codec,
// which takes strings alone and would refuse it.
inline const auto& json_record(json::tag<Stamp>) {
    static const auto r =
        json::record<Stamp>("Stamp", json::required("day", &Stamp::day, DayCodec{}),
                            json::optional("night", &Stamp::night, DayCodec{}))
            .check([](const Stamp& s) -> std::optional<std::string> {
                // Runs on the filled record, so it can compare fields, and its failure is placed
                // at the closing brace: column 27 for {"day":"mon","night":"mon"}.
                if (s.night && *s.night == s.day) return "night equals day";
                return std::nullopt;
            });
    return r;
}

struct Case {
    const char* text;
    const char* error;  // nullptr: reads
};

// A number out of range is an invalid value, while a fraction or another kind of JSON is an
// invalid type. The array form may stop early and leave the rest to the defaults, but it needs the
// required name; a seventh element for six fields is refused as it begins.
TEST(JsonRecordTest, ReadRulesAndMessages) {
    // Columns count the characters read so far. A second `name` fails at the end of that key,
    // column 18; 2147483648 after 20 characters fails at its last digit, column 30; an object
    // where a string belongs is reported before its brace, column 8. A missing field is noticed at
    // the closing brace. Unknown keys are skipped, even when they come twice.
    const Case cases[] = {
        {R"({"name":"a"})", nullptr},
        {R"(  {"name":"a","zzz":{"deep":[1,2,{"x":null}]}} )", nullptr},
        {R"(["a",5,false])", nullptr},
        {R"(["a"])", nullptr},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\xEF\xBB\xBF{\"name\":\"a\"}", "expected value at line 1 column 1"},
        {R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
        {R"({"name":"a"}{})", "trailing characters at line 1 column 13"},
        {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
        {R"({"name":"a","zzz":1,"zzz":2})", nullptr},
        {R"({})", "missing field `name` at line 1 column 2"},
        {"{\n  \"delta\": 1\n}", "missing field `name` at line 3 column 1"},
        {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"name":"a","flag":null})", "invalid type: null, expected a boolean at line 1 column 23"},
        {R"({"name":{}})", "invalid type: map, expected a string at line 1 column 8"},
        {R"({"name":"a","delta":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 30"},
        {R"({"name":"a","delta":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 31"},
        {R"({"name":"a","delta":-2147483648})", nullptr},
        {R"({"name":"a","delta":1.5})", "invalid type: floating point `1.5`, expected i32 at line 1 column 23"},
        {R"({"name":"a","big":18446744073709551615})", nullptr},
        {R"({"name":"a","big":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
        {R"({"name":"a","inners":[{"id":"x","port":65535},{"id":"y","port":null}]})", nullptr},
        {R"({"name":"a","inners":[{"id":"x","port":65536}]})", "invalid value: integer `65536`, expected u16 at line 1 column 44"},
        {R"({"name":"a","inners":{}})", "invalid type: map, expected a sequence at line 1 column 21"},
        {R"({"name":"a","inners":[5]})", "invalid type: integer `5`, expected struct Inner at line 1 column 23"},
        {R"({"name":"a","by_key":[]})", "invalid type: sequence, expected a map at line 1 column 21"},
        {R"("str")", R"(invalid type: string "str", expected struct Outer at line 1 column 5)"},
        {R"(["a",1,true,[],{},0,"extra"])", "trailing characters at line 1 column 21"},
        {R"([])", "invalid length 0, expected struct Outer with 6 elements at line 1 column 2"},
        {R"({"name":"a",})", "key must be a string at line 1 column 13"},
        {R"({"name" "a"})", "expected `:` at line 1 column 9"},
        {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
        {R"({"name":"a","inners":[)", "EOF while parsing a list at line 1 column 22"},
        {R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
        {R"({"name":tru})", "expected ident at line 1 column 12"},
        {"{\"name\":\"\xff\"}", "invalid unicode code point at line 1 column 10"},
    };
    for (const auto& c : cases) {
        auto r = json::parse<Outer>(c.text);
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().message, c.error) << c.text;
        } else {
            EXPECT_TRUE(r.has_value()) << c.text << ": " << (r ? "" : r.error().message);
        }
    }
}

TEST(JsonRecordTest, DefaultsAndMapReplacement) {
    // A key that comes twice in a map is no error, unlike a field that does: the later "b"
    // replaces the first, leaving two entries. "a" comes first because std::map sorts.
    auto r = json::parse<Outer>(R"({"name":"n","by_key":{"b":{"id":"1"},"a":{"id":"2"},"b":{"id":"3"}}})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->delta, -1);
    EXPECT_TRUE(r->flag);
    ASSERT_EQ(r->by_key.size(), 2u);
    EXPECT_EQ(r->by_key.begin()->first, "a");
    EXPECT_EQ(r->by_key.at("b").id, "3");

    auto a = json::parse<Outer>(R"(["n",7])");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->delta, 7);
    EXPECT_TRUE(a->flag);
}

TEST(JsonRecordTest, DeepNestingIsRefused) {
    // The 129th bracket is refused, so 128 levels are allowed. The inner lists would not fit
    // Outer's name either, but the depth limit is what gets reported.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    auto r = json::parse<Outer>(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "recursion limit exceeded at line 1 column 129");
}

TEST(JsonRecordTest, WritesDeclarationOrder) {
    // Made in C++, not read, so delta and flag keep the struct's own 0 and false. They are written
    // out all the same, as is the empty map.
    Outer o;
    o.name = "q\"\n";
    o.inners = {{"x", std::nullopt}, {"y", 80}};
    EXPECT_EQ(json::dump_compact(o),
              R"({"name":"q\"\n","delta":0,"flag":false,"inners":[{"id":"x","port":null},{"id":"y","port":80}],"by_key":{},"big":0})");
    Inner i{"z", 1};
    EXPECT_EQ(json::dump_pretty(i), "{\n  \"id\": \"z\",\n  \"port\": 1\n}");
    EXPECT_EQ(json::dump_pretty(std::vector<Inner>{}), "[]");
}

TEST(JsonRecordTest, CustomCodecAndChecks) {
    auto ok = json::parse<Stamp>(R"({"day":"mon","night":"tue"})");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->day, 1);
    EXPECT_EQ(ok->night, 2);
    EXPECT_EQ(json::dump_compact(*ok), R"({"day":"mon","night":"tue"})");
    EXPECT_EQ(json::dump_compact(Stamp{2, std::nullopt}), R"({"day":"tue","night":null})");

    // A word the codec refuses is placed at the end of its value, column 12, and a number where a
    // word belongs at its digit, column 8.
    EXPECT_EQ(json::parse<Stamp>(R"({"day":"wed"})").error().message, "unknown day wed at line 1 column 12");
    EXPECT_EQ(json::parse<Stamp>(R"({"day":3})").error().message,
              "invalid type: integer `3`, expected a day name at line 1 column 8");
    EXPECT_EQ(json::parse<Stamp>(R"({"day":"mon","night":"mon"})").error().message,
              "night equals day at line 1 column 27");
}

// Any value kept as it is, signed integers and a checked field.
struct Loose {
    // Holds JSON of whatever shape; a missing key leaves null, the default given below.
    json::ordered_json extra;
    std::optional<std::int64_t> n;
    std::int32_t even = 0;
    bool operator==(const Loose&) const = default;
};
inline const auto& json_record(json::tag<Loose>) {
    static const auto r = json::record<Loose>(
        "Loose", json::defaulted("extra", &Loose::extra, nullptr), json::optional("n", &Loose::n),
        json::defaulted("even", &Loose::even, 0).check([](const std::int32_t& v) -> std::optional<std::string> {
            // The test is against 0, not 1, because a negative odd number leaves -1. The check
            // belongs to the field, so its failure is placed at the value, column 18 for the 3 in
            // {"n":null,"even":3}, and not at the closing brace.
            if (v % 2 != 0) return "odd";
            return std::nullopt;
        }));
    return r;
}

struct SameCase {
    const char* text;
    // False does not mean that the text fails: the array form and the 1.5 below are still read by
    // way of the tree.
    bool direct;        // read straight from the text, without the tree
    const char* error;  // nullptr: reads; "": fails, whatever the message
};

template <class T>
void expect_same_outcome(const SameCase& c) {
    SCOPED_TRACE(c.text);
    const auto tree = testing::expect_reads_alike<T>(c.text, c.direct);
    if (c.error) {
        ASSERT_FALSE(tree);
        // An empty string asks for a failure without fixing its words, as for the comma before the
        // closing bracket below.
        if (*c.error) {
            EXPECT_EQ(tree.error().message, c.error);
        }
    } else {
        EXPECT_TRUE(tree) << tree.error().message;
    }
}

TEST(JsonRecordTest, DirectReadingEndsAsTheTreeDoes) {
    // The rows that fail have `direct` false, and the message checked is the tree's. Keys in
    // another order, a duplicate field one level down, -0 and the ends of the integer ranges are
    // among the texts on which both ways must agree.
    const SameCase outer[] = {
        {R"({"name":"a"})", true, nullptr},
        {R"({"big":7,"inners":[],"by_key":{},"name":"a","flag":false,"delta":-5})", true, nullptr},
        {R"({"name":"a","inners":[{"id":"x","port":65535},{"port":null,"id":"y"},{"id":"z"}]})", true, nullptr},
        {R"({"name":"a","inners":[{"id":"x","port":65536}]})", false,
         "invalid value: integer `65536`, expected u16 at line 1 column 44"},
        {R"({"name":"a","inners":[{"id":"x","id":"y"}]})", false, "duplicate field `id` at line 1 column 36"},
        {R"({"name":"a","by_key":{"b":{"id":"1"},"a":{"id":"2"},"b":{"id":"3"}}})", true, nullptr},
        {R"({"name":"a","by_key":{"b":{"id":1}}})", false, "invalid type: integer `1`, expected a string at line 1 column 33"},
        {R"({"name":"a","delta":-2147483648,"big":18446744073709551615})", true, nullptr},
        {R"({"name":"a","delta":-2147483649})", false,
         "invalid value: integer `-2147483649`, expected i32 at line 1 column 31"},
        {R"({"name":"a","delta":2147483648})", false, "invalid value: integer `2147483648`, expected i32 at line 1 column 30"},
        {R"({"name":"a","delta":-0})", true, nullptr},
        {R"({"name":"a","flag":null})", false, "invalid type: null, expected a boolean at line 1 column 23"},
        {R"({"name":"a","flag":1})", false, "invalid type: integer `1`, expected a boolean at line 1 column 20"},
        {R"({"name":"a","inners":[{"id":"x"},]})", false, ""},
        {R"(["a",5,false])", false, nullptr},
        {R"({"name":"a"} )", true, nullptr},
        {R"({"name":"a"} x)", false, "trailing characters at line 1 column 14"},
    };
    for (const auto& c : outer) expect_same_outcome<Outer>(c);
    const SameCase stamps[] = {
        {R"({"day":"mon","night":"tue"})", true, nullptr},
        {R"({"day":"mon","night":null})", true, nullptr},
        {R"({"day":"wed"})", false, "unknown day wed at line 1 column 12"},
        {R"({"day":"mon","night":"mon"})", false, "night equals day at line 1 column 27"},
    };
    for (const auto& c : stamps) expect_same_outcome<Stamp>(c);
    // Both ends of the signed 64-bit range are read; one past the upper end is refused at column
    // 24, its last digit.
    const SameCase loose[] = {
        {R"({"extra":{"b":[1,-2,"x",null,true],"a":{},"b":0},"n":-9223372036854775808,"even":-4})", true, nullptr},
        {R"({"extra":1.5})", false, nullptr},
        {R"({"n":9223372036854775807})", true, nullptr},
        {R"({"n":9223372036854775808})", false, "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24"},
        {R"({"n":null,"even":3})", false, "odd at line 1 column 18"},
    };
    for (const auto& c : loose) expect_same_outcome<Loose>(c);

    auto o = json::parse_direct<Outer>(R"({"name":"n","by_key":{"b":{"id":"1"},"a":{"id":"2"},"b":{"id":"3","port":9}}})");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->delta, -1);  // the defaults
    EXPECT_TRUE(o->flag);
    EXPECT_EQ(o->by_key, (std::map<std::string, Inner>{{"a", {"2", std::nullopt}}, {"b", {"3", 9}}}));
    auto l = json::parse_direct<Loose>(R"({"extra":{"b":1,"a":[null],"b":2},"n":-9223372036854775808})");
    ASSERT_TRUE(l);
    // In ordered_json a repeated key keeps its first place and takes the later value, so b stays
    // before a and holds 2; by_key above, a std::map, is sorted instead.
    EXPECT_EQ(l->extra.dump(), R"({"b":2,"a":[null]})");
    EXPECT_EQ(l->n, std::numeric_limits<std::int64_t>::min());
}

// Has no json_record; the dump works from its to_json, and the keys come out as listed there, n
// before a.
struct WriteOnly {
    int n = 0;
};
json::ordered_json to_json(const WriteOnly& w) { return {{"n", w.n}, {"a", 1}}; }

TEST(JsonRecordTest, TypesWithTheirOwnWriterAreWritten) {
    EXPECT_EQ(json::dump_compact(std::vector<WriteOnly>{{2}, {3}}), R"([{"n":2,"a":1},{"n":3,"a":1}])");
}

TEST(JsonRecordTest, FromValueHasNoPositions) {
    // A value already parsed has no text behind it, so the message ends without a line and column;
    // otherwise it reads the same as from parse.
    auto r = json::from_value<Inner>(nlohmann::json::parse(R"({"id":1})"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid type: integer `1`, expected a string");
    EXPECT_EQ(r.error().to_launcher_error().display(), "JSON error: invalid type: integer `1`, expected a string");
    auto ok = json::from_value<Inner>(nlohmann::json::parse(R"(["id",443])"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->port, 443);
}

}  // namespace
}  // namespace qh
