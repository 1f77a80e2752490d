#include <gtest/gtest.h>

#include "base/json_record.hpp"

namespace qh {
namespace {

struct Inner {
    std::string id;
    std::optional<std::uint16_t> port;
};
inline const auto& json_record(json::tag<Inner>) {
    static const auto r = json::record<Inner>("Inner", json::required("id", &Inner::id),
                                              json::optional("port", &Inner::port));
    return r;
}

struct Outer {
    std::string name;
    std::int32_t delta = 0;
    bool flag = false;
    std::vector<Inner> inners;
    std::map<std::string, Inner> by_key;
    std::uint64_t big = 0;
};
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
inline const auto& json_record(json::tag<Stamp>) {
    static const auto r =
        json::record<Stamp>("Stamp", json::required("day", &Stamp::day, DayCodec{}),
                            json::optional("night", &Stamp::night, DayCodec{}))
            .check([](const Stamp& s) -> std::optional<std::string> {
                if (s.night && *s.night == s.day) return "night equals day";
                return std::nullopt;
            });
    return r;
}

struct Case {
    const char* text;
    const char* error;  // nullptr: reads
};

TEST(JsonRecordTest, ReadRulesAndMessages) {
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
    std::string deep(200, '[');
    deep += std::string(200, ']');
    auto r = json::parse<Outer>(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "recursion limit exceeded at line 1 column 129");
}

TEST(JsonRecordTest, WritesDeclarationOrder) {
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

    EXPECT_EQ(json::parse<Stamp>(R"({"day":"wed"})").error().message, "unknown day wed at line 1 column 12");
    EXPECT_EQ(json::parse<Stamp>(R"({"day":3})").error().message,
              "invalid type: integer `3`, expected a day name at line 1 column 8");
    EXPECT_EQ(json::parse<Stamp>(R"({"day":"mon","night":"mon"})").error().message,
              "night equals day at line 1 column 27");
}

struct WriteOnly {
    int n = 0;
};
json::ordered_json to_json(const WriteOnly& w) { return {{"n", w.n}, {"a", 1}}; }

TEST(JsonRecordTest, TypesWithTheirOwnWriterAreWritten) {
    EXPECT_EQ(json::dump_compact(std::vector<WriteOnly>{{2}, {3}}), R"([{"n":2,"a":1},{"n":3,"a":1}])");
}

TEST(JsonRecordTest, FromValueHasNoPositions) {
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
