/*
 * Checks how the JSON of chat, completion and embedding requests becomes typed payloads, comparing
 * the decoded values on success and mostly the exact error text on failure. Each case starts as
 * text: parse_json yields the value and, beside it, the set of members given twice, and both go to
 * the decoder. Small wrappers bind decode_text to one decoder each for payloads that are the whole
 * document. Tests of nested payloads, or of decoding without the duplicates, call the decoders
 * directly. The tests share no state and can run in any order.
 */
#include "ai_engine/payloads.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

// Parses `text` and decodes it whole, so that members given twice in the text are visible.
template <class Decode>
auto decode_text(const std::string& text, Decode decode) {
  auto parsed = parse_json(text);
  if (!parsed) ADD_FAILURE() << "fixture is not JSON: " << text;
  // The last argument is the payload's path within the parsed document, by which the decoder looks
  // up duplicates. It is empty here because the payload is the document itself; a nested one is
  // passed as "/data/requestData".
  return decode(parsed->value, &parsed->duplicates, std::string());
}

Result<ChatPayload> chat(const std::string& text) {
  return decode_text(text, [](const json& v, const DuplicateSet* d, const std::string& p) {
    return decode_chat_payload(v, d, p);
  });
}
Result<CompletionPayload> completion(const std::string& text) {
  return decode_text(text, [](const json& v, const DuplicateSet* d, const std::string& p) {
    return decode_completion_payload(v, d, p);
  });
}
Result<EmbeddingPayload> embedding(const std::string& text) {
  return decode_text(text, [](const json& v, const DuplicateSet* d, const std::string& p) {
    return decode_embedding_payload(v, d, p);
  });
}

TEST(PayloadsTest, ChatPayloadsThatDecode) {
  const std::vector<ChatMessage> hi{{"user", "hi"}};
  // An absent member and a null one both decode to nullopt, while 0 is kept as a value:
  // `max_tokens` 0 gives 0u. 4294967295 is 2^32 - 1, the largest count accepted, and an integer
  // temperature such as 2 becomes 2.0f. In array form the position names the member, so null has
  // to hold the place of one not given.
  const struct {
    const char* text;
    ChatPayload want;
  } cases[] = {
      {R"({"messages":[{"role":"user","content":"hi"}]})", {hi, std::nullopt, std::nullopt}},
      {R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":null,"temperature":null})",
       {hi, std::nullopt, std::nullopt}},
      {R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":0,"temperature":0})",
       {hi, 0u, 0.0f}},
      {R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":4294967295,"temperature":2})",
       {hi, 4294967295u, 2.0f}},
      // An extra member of a message is dropped; any role text is accepted.
      {R"({"messages":[{"role":"tool","content":"x","images":["aGk="]}],"stream":true})",
       {{{"tool", "x"}}, std::nullopt, std::nullopt}},
      // Array forms, of the payload and of its messages.
      {R"([[["system","be brief"],{"role":"user","content":"hi"}],256,0.7])",
       {{{"system", "be brief"}, {"user", "hi"}}, 256u, 0.7f}},
      {R"([[],null,null])", {{}, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto r = chat(c.text);
    // Must stop the test on failure, since the next line dereferences the result. The streamed
    // text is evaluated only when the assertion fails, so error() is not called on a success.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().chain();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(PayloadsTest, ChatPayloadsThatDoNotDecode) {
  // A description reads from the outside in, each level adding its place: a second message without
  // content gives "member `messages`: element 1: missing member `content`". Members of the array
  // form are named by index and name, as in "element 1 (`max_tokens`)". Nothing is converted or
  // cut to fit: 256.5 and "64" are refused as counts, as is 4294967296, one past the limit. An
  // array needs exactly three elements, so two and four both fail.
  const struct {
    const char* text;
    const char* description;
  } cases[] = {
      {"null", "expected an object or an array, found null"},
      {"42", "expected an object or an array, found the integer 42"},
      {R"("hi")", R"(expected an object or an array, found a string "hi")"},
      {"{}", "missing member `messages`"},
      {R"({"messages":null})", "member `messages`: expected an array of chat messages, found null"},
      {R"({"messages":[{"content":"hi"}]})", "member `messages`: element 0: missing member `role`"},
      {R"({"messages":[{"role":"user","content":"a"},{"role":"user"}]})",
       "member `messages`: element 1: missing member `content`"},
      {R"({"messages":[{"role":1,"content":"hi"}]})",
       "member `messages`: element 0: member `role`: expected a string, found the integer 1"},
      {R"({"messages":[["user"]]})",
       "member `messages`: element 0: expected an array of 2 elements (`role`, `content`), "
       "found 1"},
      {R"({"messages":[],"max_tokens":256.5})",
       "member `max_tokens`: expected an integer from 0 to 4294967295, found the number 256.5"},
      {R"({"messages":[],"max_tokens":-1})",
       "member `max_tokens`: expected an integer from 0 to 4294967295, found the integer -1"},
      {R"({"messages":[],"max_tokens":4294967296})",
       "member `max_tokens`: expected an integer from 0 to 4294967295, found the integer "
       "4294967296"},
      {R"({"messages":[],"max_tokens":"64"})",
       R"(member `max_tokens`: expected an integer from 0 to 4294967295, found a string "64")"},
      {R"({"messages":[],"temperature":"hot"})",
       R"(member `temperature`: expected a number, found a string "hot")"},
      // Beyond the float range the value would turn into infinity, which no body can carry.
      {R"({"messages":[],"temperature":1e39})",
       "member `temperature`: expected a number within the range of a 32-bit float, found the "
       "number 1e+39"},
      {R"([[],null])",
       "expected an array of 3 elements (`messages`, `max_tokens`, `temperature`), found 2"},
      {R"([[],null,null,null])",
       "expected an array of 3 elements (`messages`, `max_tokens`, `temperature`), found 4"},
      {R"([[],-5,null])",
       "element 1 (`max_tokens`): expected an integer from 0 to 4294967295, found the integer -5"},
  };
  for (const auto& c : cases) {
    auto r = chat(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().chain(), c.description) << c.text;
  }
}

TEST(PayloadsTest, AMemberGivenTwiceIsRefusedWhereverItSits) {
  // Each text would decode if its repeated member were given once, so the refusal can come only
  // from the duplicate.
  const char* cases[] = {
      R"({"messages":[],"max_tokens":1,"max_tokens":2})",
      R"({"messages":[{"role":"user","content":"a","content":"b"}]})",
      // In a message given in array form of the payload.
      R"([[{"role":"user","role":"system","content":"a"}],null,null])",
      // Even a member the record ignores.
      R"({"messages":[{"role":"user","content":"a","images":[],"images":[]}]})",
  };
  for (const char* text : cases) {
    auto r = chat(text);
    ASSERT_FALSE(r.ok()) << text;
    // Only the shared phrase is checked, because the place named before it differs from case to
    // case.
    EXPECT_NE(r.error().chain().find("is given more than once"), std::string::npos)
        << text << ": " << r.error().chain();
  }
  // Without the document's duplicates the parsed value keeps one of the two and decodes.
  auto parsed = parse_json(R"({"prompt":"a","prompt":"b"})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(decode_completion_payload(parsed->value).ok());
  EXPECT_FALSE(decode_completion_payload(parsed->value, &parsed->duplicates).ok());
}

TEST(PayloadsTest, ThePayloadIsFoundByItsPathInsideALargerDocument) {
  // The payload sits at /data/requestData of a received message; a duplicate elsewhere in the
  // document does not concern it, one inside it does.
  auto clean =
      parse_json(R"({"type":"task:assign","x":1,"x":2,"data":{"requestData":{"prompt":"p"}}})");
  ASSERT_TRUE(clean.ok());
  // Refers into the parsed document without copying, so `clean` has to outlive it.
  const json& payload = clean->value["data"]["requestData"];
  EXPECT_TRUE(decode_completion_payload(payload, &clean->duplicates, "/data/requestData").ok());

  auto dirty = parse_json(
      R"({"data":{"requestData":{"messages":[{"role":"u","content":"a","role":"v"}]}}})");
  ASSERT_TRUE(dirty.ok());
  auto r = decode_chat_payload(dirty->value["data"]["requestData"], &dirty->duplicates,
                               "/data/requestData");
  ASSERT_FALSE(r.ok());
  // The place is told relative to the payload: the path passed in serves to match duplicates and
  // does not appear in the message.
  EXPECT_EQ(r.error().chain(),
            "member `messages`: element 0: member `role` is given more than once");
}

TEST(PayloadsTest, CompletionPayloads) {
  auto object = completion(R"({"prompt":"Why?","max_tokens":64,"temperature":0.7})");
  auto array = completion(R"(["Why?",64,0.7])");
  ASSERT_TRUE(object.ok()) << object.error().chain();
  ASSERT_TRUE(array.ok()) << array.error().chain();
  EXPECT_EQ(*object, *array);
  EXPECT_EQ(object->prompt, "Why?");
  EXPECT_EQ(object->max_tokens, 64u);
  // Compared with a float literal because the payload holds a float: 0.7 narrowed to float is not
  // equal to the double 0.7.
  EXPECT_EQ(object->temperature, 0.7f);

  // The prompt is required, so null is refused for it in both forms, though null is fine for the
  // two optional members. 1e2 equals 100 but is written with an exponent, which the parser reads
  // as a floating-point number, hence "100.0" in the message.
  const struct {
    const char* text;
    const char* description;
  } failures[] = {
      {R"(["Why?"])",
       "expected an array of 3 elements (`prompt`, `max_tokens`, `temperature`), found 1"},
      {R"({"max_tokens":64})", "missing member `prompt`"},
      {R"({"prompt":null})", "member `prompt`: expected a string, found null"},
      {R"([null,null,null])", "element 0 (`prompt`): expected a string, found null"},
      {R"({"prompt":"p","max_tokens":1e2})",
       "member `max_tokens`: expected an integer from 0 to 4294967295, found the number 100.0"},
      {"true", "expected an object or an array, found the boolean true"},
  };
  for (const auto& c : failures) {
    auto r = completion(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().chain(), c.description) << c.text;
  }
}

TEST(PayloadsTest, EmbeddingPayloads) {
  // `["embed me"]` is the array form of the payload with its single member, not a list of inputs.
  // That is why an empty array and one of two elements fail, and why a list given as `input` fails
  // too.
  const struct {
    const char* text;
    std::optional<std::string> input;  // nullopt: must fail
  } cases[] = {
      {R"({"input":"embed me","model":"ignored"})", "embed me"},
      {R"(["embed me"])", "embed me"},
      {R"({"input":""})", ""},
      {R"({"input":["a","b"]})", std::nullopt},
      {R"({"input":null})", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["a","b"])", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = embedding(c.text);
    // Tests whether a value is expected, not whether it is empty: the case with input "" has to
    // succeed.
    if (c.input) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().chain();
      EXPECT_EQ(r->input, *c.input);
    } else {
      EXPECT_FALSE(r.ok()) << c.text;
    }
  }
  // An array is described by its kind alone, unlike strings and numbers, whose value is quoted in
  // the message.
  EXPECT_EQ(embedding(R"({"input":["a","b"]})").error().chain(),
            "member `input`: expected a string, found an array");
}

}  // namespace
}  // namespace zv
