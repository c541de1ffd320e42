#include "platform/json.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

using namespace std::chrono;

TEST(Json, DuplicatesAreFoundWhereverTheyAreAndOnlyThere) {
  auto parsed = parse_json(R"({"a":1,"b":{"x":1,"x":2},"c":[{"k":1},{"k":1,"k":3}],"a":2})");
  ASSERT_TRUE(parsed.ok());
  const auto& d = parsed->duplicates;
  ASSERT_NE(d.find(""), nullptr);
  EXPECT_EQ(*d.find(""), "a");
  ASSERT_NE(d.find("/b"), nullptr);
  EXPECT_EQ(*d.find("/b"), "x");
  EXPECT_EQ(d.find("/c/0"), nullptr);
  ASSERT_NE(d.find("/c/1"), nullptr);

  auto top = ObjectReader::open(parsed->value, &d, "");
  ASSERT_FALSE(top.ok());
  EXPECT_EQ(top.error().top(), "member `a` is given more than once");
  auto clean = parse_json(R"({"a":{"b":1}})");
  ASSERT_TRUE(clean.ok());
  EXPECT_TRUE(clean->duplicates.empty());
  EXPECT_FALSE(parse_json("{\"a\":").ok());
  EXPECT_FALSE(parse_json("").ok());
}

TEST(Json, ParsedDocumentsEqualTheLibrarysOwnAndKeepTheLastOfARepeatedMember) {
  // Every kind of value, nested both ways, escapes and non-ASCII text: the document is the one
  // the JSON library itself builds.
  for (const char* text : {
           R"(null)",
           R"("plain")",
           R"(-17)",
           R"(18446744073709551615)",
           R"(0.5e-3)",
           R"([])",
           R"({})",
           R"([1,[2,[3,{}]],{"a":[]}])",
           R"({"s":"tab\t quote\" slash\/ \u00e9 \ud83d\ude00 é","b":[true,false,null]})",
           R"({"deep":{"er":{"est":[{"x":-1.25}]}}})",
       }) {
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(parsed->value, json::parse(text)) << text;
    EXPECT_TRUE(parsed->duplicates.empty()) << text;
  }

  // A repeated member keeps its last value; the pointer of its object escapes "~" and "/" and
  // counts array elements from 0, arrays inside arrays included.
  struct Case {
    const char* text;
    const char* object_path;
    const char* key;
  };
  const Case cases[] = {
      {R"({"k":1,"k":2})", "", "k"},
      {R"({"a/b":{"k":1,"k":2}})", "/a~1b", "k"},
      {R"({"a~b":[0,{"k":1,"k":2}]})", "/a~0b/1", "k"},
      {R"([[1],[2,{"n":{"k":1,"k":2}}]])", "/1/1/n", "k"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text;
    const std::string* key = parsed->duplicates.find(c.object_path);
    ASSERT_NE(key, nullptr) << c.text;
    EXPECT_EQ(*key, c.key) << c.text;
    const json& holder = parsed->value.at(json::json_pointer(c.object_path));
    EXPECT_EQ(holder.at(c.key), 2) << c.text;
    EXPECT_EQ(holder.size(), 1u) << c.text;
  }

  // Malformed text: the parser's own description, without the text it last read.
  auto cut = parse_json(R"({"apiKey":"secret-)");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().top(),
            "parse error at line 1, column 19: syntax error while parsing value - invalid "
            "string: missing closing quote");
  EXPECT_EQ(cut.error().top().find("secret"), std::string::npos) << cut.error().top();
  EXPECT_FALSE(parse_json(R"({"a":1} {"b":2})").ok());  // one document only
}
TEST(Json, AParseThatKeepsSomeRootMembersBuildsThoseWholeAndStillReadsTheRest) {
  const std::string_view kept[] = {"keep", "also"};
  struct Case {
    const char* text;
    const char* expected;      // the document built; empty: the parse fails
    const char* duplicate_at;  // a pointer with a noted duplicate, or null
  };
  const Case cases[] = {
      // Dropped values of every kind, nested both ways, before and after the kept ones.
      {R"({"drop":{"keep":1,"x":[1,{"y":[]}]},"keep":{"a":[1,{"b":2}]},"d2":[[],{}],"also":"s",
          "d3":null,"d4":-1.5,"d5":"text","d6":true})",
       R"({"keep":{"a":[1,{"b":2}]},"also":"s"})", nullptr},
      // Only the root object is filtered; a kept member's value is built whole.
      {R"({"keep":{"drop":1,"keep":2}})", R"({"keep":{"drop":1,"keep":2}})", nullptr},
      // A repeated kept member is still noted, at any depth; a repeated dropped one is not.
      {R"({"keep":1,"drop":1,"drop":2,"keep":2})", R"({"keep":2})", ""},
      {R"({"keep":{"k":1,"k":2},"drop":{"k":1,"k":2}})", R"({"keep":{"k":2}})", "/keep"},
      // Other roots are built as they are.
      {R"([{"drop":1}])", R"([{"drop":1}])", nullptr},
      {R"("drop")", R"("drop")", nullptr},
      {R"({})", R"({})", nullptr},
      // Invalid text inside a dropped value still fails the parse.
      {R"({"drop":[1,2,}],"keep":1})", "", nullptr},
      {R"({"drop":{"a" 1},"keep":1})", "", nullptr},
      {R"({"keep":1,"drop":)", "", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.text, kept);
    if (*c.expected == '\0') {
      EXPECT_FALSE(parsed.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().chain();
    EXPECT_EQ(parsed->value, json::parse(c.expected)) << c.text;
    if (c.duplicate_at == nullptr) {
      EXPECT_TRUE(parsed->duplicates.empty()) << c.text;
    } else {
      ASSERT_NE(parsed->duplicates.find(c.duplicate_at), nullptr) << c.text;
    }
  }
}

// Nesting is bounded while the text is parsed: a document of the deepest allowed nesting is
// read and can be copied, written and compared; one level more, or 50,000 (which would
// overflow the stack of whatever recursed over it), is refused with the reason, kept members
// or not, arrays or objects, in a dropped member too.
TEST(Json, DocumentsNestedBeyondTheBoundAreRefusedWhileParsed) {
  auto nested = [](std::size_t depth, bool objects) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += objects ? R"({"a":)" : "[";
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
    return text;
  };
  const std::string_view kept[] = {"keep"};
  struct Case {
    std::string text;
    bool only_kept;
    bool accepted;
  };
  const Case cases[] = {
      {nested(kMaxJsonDepth, false), false, true},
      {nested(kMaxJsonDepth, true), false, true},
      {nested(kMaxJsonDepth + 1, false), false, false},
      {nested(kMaxJsonDepth + 1, true), false, false},
      {nested(50'000, false), false, false},
      {nested(50'000, true), false, false},
      {R"({"keep":1,"drop":)" + nested(50'000, false) + "}", true, false},
      {R"({"keep":)" + nested(50'000, true) + "}", true, false},
      // Cut short after the bound: the depth is the reason, not the missing end.
      {std::string(50'000, '['), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + " (" + std::to_string(c.text.size()) + " bytes)");
    auto parsed = c.only_kept ? parse_json(c.text, kept) : parse_json(c.text);
    if (!c.accepted) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().top(), "nested deeper than 128 levels");
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().chain();
    const json copy = parsed->value;
    auto text = dump_compact(copy);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.text);
    EXPECT_EQ(copy, parsed->value);
  }
}

// Notes of duplicates stay in proportion to the document: one per object however often a
// member repeats, and a document whose notes would outgrow it (objects with a repeated member
// under a very long key, each note repeating the key) is refused.
TEST(Json, DuplicateNotesStayInProportionToTheDocument) {
  std::string repeated = "{";
  for (int i = 0; i < 200'000; ++i) repeated += R"("a":1,)";
  repeated += R"("b":{"c":1,"c":2},"a":2})";
  auto noted = parse_json(repeated);
  ASSERT_TRUE(noted.ok()) << noted.error().chain();
  ASSERT_NE(noted->duplicates.find(""), nullptr);
  EXPECT_EQ(*noted->duplicates.find(""), "a");
  ASSERT_NE(noted->duplicates.find("/b"), nullptr);
  EXPECT_EQ(*noted->duplicates.find("/b"), "c");
  EXPECT_EQ(noted->value["a"], 2);
  EXPECT_LT(noted->duplicates.bytes(), 16u);

  std::string bomb = R"({")" + std::string(1u << 20, 'k') + R"(":[)";
  for (int i = 0; i < 20'000; ++i) bomb += R"({"a":1,"a":1},)";
  bomb += "{}]}";
  auto refused = parse_json(bomb);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().top(), "too many members given twice");
}

TEST(Json, StrictMemberReadingTable) {
  auto parsed = parse_json(R"({"u8":255,"big":256,"neg":-1,"frac":1.5,"one":1.0,"s":"t",
                              "n":null,"list":["a",2],"huge":18446744073709551615,
                              "vast":1e300,"tiny":-1e300})");
  ASSERT_TRUE(parsed.ok());
  auto r = *ObjectReader::open(parsed->value, &parsed->duplicates, "");
  EXPECT_EQ(*r.uint("u8", 255), 255u);
  EXPECT_EQ(*r.uint("huge"), UINT64_MAX);
  for (const char* key : {"big", "neg", "frac", "one", "s", "n"}) {
    auto v = r.uint(key, 255);
    ASSERT_FALSE(v.ok()) << key;
    EXPECT_NE(v.error().top().find(std::string("`") + key + "`"), std::string::npos);
  }
  EXPECT_FALSE(r.uint("missing").ok());
  EXPECT_EQ(*r.uint_or("missing", 7), 7u);
  EXPECT_FALSE(r.string_or("n", "x").ok());  // null only for optional members
  EXPECT_FALSE(r.optional_string("n")->has_value());
  EXPECT_FALSE(r.optional_string("u8").ok());
  EXPECT_FALSE(r.string_list_or("list", {}).ok());
  EXPECT_EQ(*r.string_or("s", "x"), "t");
  // A float member beyond the float's range is an error, not an undefined conversion.
  EXPECT_EQ(**r.optional_f32("frac"), 1.5f);
  for (const char* key : {"vast", "tiny"}) {
    auto f = r.optional_f32(key);
    ASSERT_FALSE(f.ok()) << key;
    EXPECT_NE(f.error().top().find("within the range of a 32-bit float"), std::string::npos);
  }
}

TEST(Json, WritersCompactSortedPrettyOrderedAndShortestFloats) {
  json v = {{"type", "x"}, {"data", {{"b", 1}, {"a", json_f32(0.7f)}}}, {"timestamp", "t"}};
  EXPECT_EQ(*dump_compact(v), R"({"data":{"a":0.7,"b":1},"timestamp":"t","type":"x"})");
  ordered_json o;
  o["z"] = 1;
  o["a"] = nullptr;
  EXPECT_EQ(*dump_pretty(o), "{\n  \"z\": 1,\n  \"a\": null\n}");
  for (float f : {0.7f, 0.1f, 1.0f / 3.0f, 1e-8f, 3.4028235e38f}) {
    auto text = json_f32(f).dump();
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), f) << text;
    EXPECT_EQ(text, format_f32(f)) << text;
  }
  EXPECT_FALSE(dump_compact(json("\xC3")).ok());  // not UTF-8

  // A lone string is written as the serializer writes it inside a document.
  for (const char* s : {"", "task:accept", "a\"b\\c", "line\nbreak\x01\x1f",
                        "caf\xC3\xA9 \xF0\x9F\x98\x80", "del\x7f"}) {
    auto text = dump_string(s);
    ASSERT_TRUE(text.ok()) << s;
    EXPECT_EQ(*text, *dump_compact(json(s))) << s;
  }
  EXPECT_FALSE(dump_string("\xC3").ok());

  // Compact text in insertion order, and appended after what a string already holds.
  EXPECT_EQ(*dump_compact(o), R"({"z":1,"a":null})");
  std::string out = "prefix:";
  ASSERT_TRUE(append_compact(out, v).ok());
  EXPECT_EQ(out, R"(prefix:{"data":{"a":0.7,"b":1},"timestamp":"t","type":"x"})");
  std::string broken;
  EXPECT_FALSE(append_compact(broken, json{{"s", "\xC3"}}).ok());
}

TEST(Json, CompactTextIsWhatTheLibrarysOwnSerializerWrites) {
  // Every kind of value, nested; strings and names that need escapes or are not ASCII; numbers
  // at their limits and in their shortest round-trip forms.
  const char* texts[] = {
      R"(null)",
      R"(true)",
      R"([false,null,[],{},[[]],{"":{}}])",
      R"({"b":1,"a":[-9223372036854775808,18446744073709551615,0,-1]})",
      R"([0.1,1e-7,-2.5e300,3.0,1.7976931348623157e308,5e-324,-0.0,100.0,12345678.9])",
      R"({"s":"plain text: with / and ~","t":"tab\t quote\" back\\ nl\n \u0001 \u001f \u007f"})",
      R"({"caf\u00e9":"\u00e9\ud83d\ude00","quo\"te":{"x\\y":["\u2028"]}})",
      R"({"data":{"processingTimeMs":12,"result":{"response":"from a development engine",)"
      R"("tokens":{"input":3,"output":12}},"taskId":"6f1c2a9e-4b1d-4c3e-9a57-0d2b8f7e1a33"}})",
  };
  for (const char* text : texts) {
    const json doc = json::parse(text);
    auto compact = dump_compact(doc);
    ASSERT_TRUE(compact.ok()) << text;
    EXPECT_EQ(*compact, doc.dump()) << text;
    const ordered_json ordered = ordered_json::parse(text);
    auto in_order = dump_compact(ordered);
    ASSERT_TRUE(in_order.ok()) << text;
    EXPECT_EQ(*in_order, ordered.dump()) << text;
  }
  // Binary values as well, and text that is not UTF-8 refused wherever it stands.
  const json bytes = json::binary({1, 2, 3}, 7);
  EXPECT_EQ(*dump_compact(bytes), bytes.dump());
  for (const json& bad : {json("\xC3"), json{{"k", "ok"}, {"v", {"\xff"}}}, json{{"\xC3", 1}},
                          json::array({1, "\xe2\x82"})}) {
    EXPECT_FALSE(dump_compact(bad).ok())
        << bad.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

}  // namespace
}  // namespace zv
