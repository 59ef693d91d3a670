#include "jsonutil/record.h"

#include <gtest/gtest.h>

#include "jsonutil/clone.h"

namespace wrenmoor::jsonutil::testing {

struct Inner {
  std::string label;
  std::vector<std::string> tags;
};
constexpr auto JsonFields(Tag<Inner>) { return std::tuple{Field("label", &Inner::label), Field("tags", &Inner::tags)}; }

struct Outer {
  std::string id;
  std::int64_t port = 0;
  double ratio = 0;
  bool enabled = false;
  std::optional<std::string> note;
  std::optional<bool> flag;
  std::optional<Inner> inner;
  std::map<std::string, std::string> env;
  std::optional<std::vector<std::string>> maybe_list;
  std::string skipped_when_empty;
  Json extra;
};
constexpr auto JsonFields(Tag<Outer>) {
  return std::tuple{Field("id", &Outer::id),
                    Field("port", &Outer::port),
                    Field("ratio", &Outer::ratio),
                    Field("enabled", &Outer::enabled),
                    Field("note", &Outer::note),
                    Field("flag", &Outer::flag, kOmitEmpty),
                    Field("inner", &Outer::inner, kOmitEmpty),
                    Field("env", &Outer::env),
                    Field("maybe_list", &Outer::maybe_list, kOmitEmpty),
                    Field("skipped_when_empty", &Outer::skipped_when_empty, kOmitEmpty),
                    Field("extra", &Outer::extra, kOmitEmpty)};
}

TEST(RecordTest, EncodesInDeclaredOrderWithAbsentDistinctFromEmpty) {
  Outer o;
  o.id = "p1";
  o.port = 443;
  o.ratio = 0.5;
  EXPECT_EQ(Encode(o), R"({"id":"p1","port":443,"ratio":0.5,"enabled":false,"note":null,"env":{}})");

  o.note = "";
  o.flag = false;
  o.inner = Inner{"x", {}};
  o.env = {{"b", "2"}, {"a", "1"}};
  o.maybe_list = std::vector<std::string>{};
  o.extra = Json::parse(R"({"k":[1]})");
  EXPECT_EQ(Encode(o), R"({"id":"p1","port":443,"ratio":0.5,"enabled":false,"note":"","flag":false,)"
                       R"("inner":{"label":"x","tags":[]},"env":{"a":"1","b":"2"},"maybe_list":[],"extra":{"k":[1]}})");
}

TEST(RecordTest, DecodeKeepsAbsentAndNullDistinct) {
  auto r = Decode<Outer>(R"({"id":"a","note":"","flag":false,"maybe_list":null,"unknown":1,"inner":{"tags":["t"]}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, "a");
  ASSERT_TRUE(r->note.has_value());
  EXPECT_EQ(*r->note, "");
  ASSERT_TRUE(r->flag.has_value());
  EXPECT_FALSE(*r->flag);
  EXPECT_FALSE(r->maybe_list.has_value());
  ASSERT_TRUE(r->inner.has_value());
  EXPECT_EQ(r->inner->tags, std::vector<std::string>{"t"});

  Outer keep;
  keep.id = "kept";
  keep.note = "n";
  ASSERT_TRUE(DecodeInto(R"({"id":null,"note":null})", keep).ok());
  EXPECT_EQ(keep.id, "kept") << "null leaves a plain field unchanged";
  EXPECT_FALSE(keep.note.has_value()) << "null makes an optional absent";
}

TEST(RecordTest, MismatchesAndUnknownMembers) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"({"port":"443"})", "json: cannot unmarshal string into Go struct field port of type int64"},
      {R"({"port":1.5})", "json: cannot unmarshal number 1.5 into Go struct field port of type int64"},
      {R"({"port":1e2})", "json: cannot unmarshal number 100 into Go struct field port of type int64"},
      {R"({"inner":{"tags":[1]}})", "json: cannot unmarshal number 1 into Go struct field inner.tags of type string"},
      {R"({"enabled":"yes"})", "json: cannot unmarshal string into Go struct field enabled of type bool"},
      {R"([1])", "json: cannot unmarshal array into Go value of type struct"},
  };
  for (const auto& c : cases) {
    auto r = Decode<Outer>(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_TRUE(r.error().Is(ErrTypeMismatch));
    EXPECT_EQ(r.error().message(), c.want);
  }
  Outer partial;
  auto err = DecodeInto(R"({"port":"x","id":"still read"})", partial);
  EXPECT_TRUE(err.Is(ErrTypeMismatch));
  EXPECT_EQ(partial.id, "still read") << "decoding goes on after a mismatch";

  auto strict = Decode<Outer>(R"({"id":"a","bogus":1})", DecodeOptions{.disallow_unknown = true});
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.error().Is(ErrUnknownField));
  EXPECT_EQ(strict.error().message(), R"(json: unknown field "bogus")");

  auto narrow = Decode<std::int8_t>("200");
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().message(), "json: cannot unmarshal number 200 into Go value of type int8");
}

TEST(RecordTest, IntegersAtTheirLimitsAndEscapedNames) {
  struct Case {
    std::string in;
    std::string want;  // the port read, or the error
  } cases[] = {
      {R"({"port":-9223372036854775808})", "-9223372036854775808"},
      {R"({"port":9223372036854775807})", "9223372036854775807"},
      {R"({"port":-0})", "0"},
      {R"({"p\u006frt":8080})", "8080"},
      {R"({"port":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field port of type int64"},
  };
  for (const auto& c : cases) {
    auto r = Decode<Outer>(c.in);
    EXPECT_EQ(r ? std::to_string(r->port) : r.error().message(), c.want) << c.in;
  }
  auto negative = Decode<std::uint16_t>("-1");
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "json: cannot unmarshal number -1 into Go value of type uint16");
  auto widest = Decode<std::uint64_t>("18446744073709551615");
  ASSERT_TRUE(widest) << widest.error().message();
  EXPECT_EQ(*widest, 18446744073709551615u);
}

TEST(RecordTest, CaseInsensitiveMatchingOnlyWhenAsked) {
  const std::string text = R"({"ID":"upper","Port":8080,"INNER":{"Label":"l"}})";
  auto plain = Decode<Outer>(text);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->id, "");
  auto folded = Decode<Outer>(text, DecodeOptions{.case_insensitive = true});
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->id, "upper");
  EXPECT_EQ(folded->port, 8080);
  ASSERT_TRUE(folded->inner);
  EXPECT_EQ(folded->inner->label, "l");
}

// A repeated member, or with case-insensitive matching one whose name
// differs only in case, is read at every occurrence: each is type-checked
// and the last wins (the outcomes are Go 1.19's json.Unmarshal into the same
// shapes; nil maps and slices show as empty here, and error texts name the
// field without its struct).
TEST(RecordTest, RepeatedMembersLastOccurrenceWins) {
  struct Case {
    std::string in;
    std::string want;      // the record encoded again
    std::string err = {};  // the error text, when one
  } cases[] = {
      {R"({"id":"exact","ID":"other"})", R"({"id":"other","port":0,"env":{}})"},
      {R"({"ID":"other","id":"exact"})", R"({"id":"exact","port":0,"env":{}})"},
      {R"({"port":"x","port":1})", R"({"id":"","port":1,"env":{}})",
       "json: cannot unmarshal string into Go struct field port of type int64"},
      {R"({"port":1,"port":"x"})", R"({"id":"","port":1,"env":{}})",
       "json: cannot unmarshal string into Go struct field port of type int64"},
      {R"({"port":1,"port":null})", R"({"id":"","port":1,"env":{}})"},
      {R"({"inner":{"label":"a"},"inner":{"tags":["t"]}})",
       R"({"id":"","port":0,"inner":{"label":"a","tags":["t"]},"env":{}})"},
      {R"({"env":{"a":"1","a":"2"}})", R"({"id":"","port":0,"env":{"a":"2"}})"},
      {R"({"env":{"a":"1","a":2}})", R"({"id":"","port":0,"env":{"a":""}})",
       "json: cannot unmarshal number 2 into Go struct field env of type string"},
      {R"({"extra":{"b":1,"a":2,"b":3}})", R"({"id":"","port":0,"env":{},"extra":{"a":2,"b":3}})"},
      {R"({"inner":{"label":"a","LABEL":"b"}})", R"({"id":"","port":0,"inner":{"label":"b","tags":[]},"env":{}})"},
  };
  for (const auto& c : cases) {
    Outer o;
    auto err = DecodeInto(c.in, o, DecodeOptions{.case_insensitive = true});
    EXPECT_EQ(err ? err.message() : "", c.err) << c.in;
    Json back = Json::object();
    back["id"] = o.id;
    back["port"] = o.port;
    if (o.inner) back["inner"] = Json::parse(Encode(*o.inner));
    back["env"] = Json::parse(Encode(o.env));
    if (!o.extra.is_null()) back["extra"] = o.extra;
    OrderedJson ordered = OrderedJson::object();
    for (const char* key : {"id", "port", "inner", "env", "extra"}) {
      if (back.contains(key)) ordered[key] = ToOrdered(back[key]);
    }
    EXPECT_EQ(Compact(ordered), c.want) << c.in;
  }
  auto exact_only = Decode<Outer>(R"({"id":"a","ID":"b"})");
  ASSERT_TRUE(exact_only);
  EXPECT_EQ(exact_only->id, "a") << "without case folding ID is another member";
}

TEST(RecordTest, IndentedForm) {
  Inner i{"a", {"x"}};
  EXPECT_EQ(EncodeIndent(i), "{\n  \"label\": \"a\",\n  \"tags\": [\n    \"x\"\n  ]\n}\n");
}

TEST(CloneTest, DeepCopiesThroughJsonForm) {
  Outer src;
  src.id = "s";
  src.inner = Inner{"l", {"a", "b"}};
  src.env = {{"k", "v"}};
  src.extra = Json::parse(R"({"n":[1,2]})");
  Outer copy = Clone(src);
  EXPECT_EQ(Encode(copy), Encode(src));
  copy.inner->tags.push_back("c");
  copy.extra["n"].push_back(3);
  EXPECT_EQ(src.inner->tags.size(), 2u) << "the copy shares no list with the source";
  EXPECT_EQ(src.extra["n"].size(), 2u);

  EXPECT_FALSE(Clone(std::optional<Inner>{}).has_value());
  EXPECT_FALSE(Clone(std::optional<bool>{}).has_value());
  EXPECT_EQ(Clone(std::optional<bool>{false}), std::optional<bool>{false});
  EXPECT_EQ(Clone(std::string("x")), "x");
  EXPECT_EQ(Clone(std::vector<std::string>{"a"}), std::vector<std::string>{"a"});
  EXPECT_EQ((Clone(std::map<std::string, std::string>{{"a", "b"}})), (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_EQ(Clone(Json::parse(R"({"a":[true,null]})")), Json::parse(R"({"a":[true,null]})"));

  Outer bad;
  bad.id = "x";
  bad.ratio = std::nan("");
  EXPECT_EQ(Clone(bad).id, "") << "a value that cannot be encoded gives the empty value";
}

}  // namespace wrenmoor::jsonutil::testing

namespace wrenmoor::jsonutil::testing {

struct Stamped {
  base::Time created_at;
  std::optional<base::Time> finished_at;
};
constexpr auto JsonFields(Tag<Stamped>) {
  return std::tuple{Field("created_at", &Stamped::created_at), Field("finished_at", &Stamped::finished_at, kOmitEmpty)};
}

TEST(RecordTest, TimePointsAsRFC3339Nano) {
  Stamped s{base::Time::Date(2026, 12, 15, 3, 4, 5, 500000000, 8 * 3600, ""), std::nullopt};
  EXPECT_EQ(Encode(s), R"({"created_at":"2026-12-15T03:04:05.5+08:00"})");
  auto back = Decode<Stamped>(R"({"created_at":"2026-12-15T03:04:05.5+08:00","finished_at":"2026-12-15T00:00:00Z"})");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->created_at, s.created_at);
  ASSERT_TRUE(back->finished_at);
  EXPECT_TRUE(Decode<Stamped>(R"({"created_at":"yesterday"})").error().Is(ErrTypeMismatch));
}

}  // namespace wrenmoor::jsonutil::testing

namespace wrenmoor::jsonutil::testing {

// Decoding straight from the text must give what decoding the parsed value
// gives: the same record, the same first error, for every shape of input.
TEST(RecordTest, TextDecodingMatchesValueDecoding) {
  const char* texts[] = {
      R"({"id":"a","port":1,"ratio":2.5,"enabled":true,"note":"n","flag":false})",
      R"( { "id" : "sp\u00e9\"c\\ial\ud800", "port" : 18446744073709551615 } )",
      R"({"unknown":{"deep":["]","}",{"x":"\"{"}],"n":-1.5e3},"id":"after"})",
      R"({"id":"first","ID":"folded","Id":"last","port":7,"port":8})",
      R"({"port":1.0})",
      R"({"port":"8"})",
      R"({"port":-9223372036854775809})",
      R"({"ratio":-0,"enabled":null,"note":null,"inner":null})",
      R"({"inner":{"label":1,"tags":["a",2,"c"]},"id":3})",
      R"({"inner":[],"env":{"a":"1","b":2,"a":"3"}})",
      R"({"maybe_list":["x"],"maybe_list":null})",
      R"({"extra":{"b":1,"a":[true,null,{"a":1,"a":2}]},"id":"x"})",
      R"({"env":"not an object","inner":"not a record","maybe_list":{}})",
      R"([1,2])",
      R"("text")",
      R"(null)",
      R"(12)",
      "{\"id\":\"bad\xff\xfe utf8\"}",
  };
  for (const bool fold : {false, true}) {
    for (const bool strict : {false, true}) {
      for (const Numbers numbers : {Numbers::kExact, Numbers::kDoubles}) {
        DecodeOptions options{.case_insensitive = fold, .disallow_unknown = strict, .numbers = numbers};
        for (const char* text : texts) {
          SCOPED_TRACE(::testing::Message() << text << " fold=" << fold << " strict=" << strict
                                            << " doubles=" << (numbers == Numbers::kDoubles));
          Outer from_text;
          from_text.id = "before";
          const base::Error text_err = DecodeInto(text, from_text, options);

          Outer from_value;
          from_value.id = "before";
          auto parsed = ParseDocument(text, options.limits, numbers);
          ASSERT_TRUE(parsed) << parsed.error().message();
          const base::Error value_err = DecodeFrom(*parsed, from_value, options);

          EXPECT_EQ(text_err.message(), value_err.message());
          EXPECT_EQ(Encode(from_text), Encode(from_value));

          // Keeping some members fails the same way and keeps only those.
          for (const bool none : {false, true}) {
            Outer some;
            some.id = "before";
            const base::Error some_err = DecodeSomeInto(
                text, some, [&](std::string_view key) { return !none && (key == "inner" || key == "port"); }, options);
            EXPECT_EQ(some_err.message(), text_err.message()) << "none=" << none;
            Outer want;
            want.id = "before";
            if (!none) {
              want.inner = from_text.inner;
              want.port = from_text.port;
            }
            EXPECT_EQ(Encode(some), Encode(want)) << "none=" << none;
          }
        }
      }
    }
  }
}

TEST(RecordTest, TextThatDoesNotParseLeavesTheRecordAlone) {
  for (const char* text : {R"({"id":"x",})", R"({"id":"x"} 1)", R"({"id":"x","ratio":1e400})", "[[[[", ""}) {
    SCOPED_TRACE(text);
    Outer o;
    o.id = "kept";
    const base::Error err = DecodeInto(text, o, {.limits = {.max_depth = 3}});
    auto parsed = ParseDocument(text, {.max_depth = 3});
    ASSERT_FALSE(parsed);
    EXPECT_EQ(err.message(), parsed.error().message());
    EXPECT_EQ(o.id, "kept");
  }
}

}  // namespace wrenmoor::jsonutil::testing
