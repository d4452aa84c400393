/*
 * Pins down the exact bytes the JSON writer emits, what the prefix parser accepts, and how parsed
 * values become typed C++ fields. The writing tests compare complete output strings. In the
 * reading tests, text goes through parseJsonPrefix into a jsonDoc, which is checked directly or
 * passed by parsed() to the decode functions. decodeRecord and decodeStep stand in for a real
 * caller, so key matching, nulls and error paths are exercised through nested structures. Several
 * failure cases preload the output with a known value to show that a failed call leaves it alone.
 */
#include "platform/text/json.h"
#include "support/expect_ok.h"

#include <climits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fx {
namespace {

// Starts from an empty string, so the result is just the quoted literal that appendJsonString
// adds.
std::string literal(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

// Inputs are std::string rather than C strings so that a row can hold a NUL byte, which needs the
// explicit length constructor.
struct escapeCase {
  std::string in;
  std::string want;  // without the quotes
};

TEST(JsonWriteStringTest, EscapesByteExact) {
  // Some rows split a literal in two because a \x escape takes in every hex digit after it:
  // "\x82a" would be read as one escape, not as byte 0x82 followed by 'a'.
  const std::vector<escapeCase> cases = {
      {"", ""},
      {"plain text 123 ~!@#$%^*()", "plain text 123 ~!@#$%^*()"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"/", "/"},
      {"\n\r\t", "\\n\\r\\t"},
      {std::string("\0", 1), "\\u0000"},
      {"\x01\x08\x0b\x0c\x1b\x1f", "\\u0001\\u0008\\u000b\\u000c\\u001b\\u001f"},
      {"\x7f", "\x7f"},
      {"<b>&amp;</b>", "\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e"},
      {"\xc3\xa9", "\xc3\xa9"},                  // U+00E9
      {"\xe2\x82\xac", "\xe2\x82\xac"},          // U+20AC
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},          // U+FFFD itself
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // U+1F600
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},          // U+D7FF, just below the surrogates
      {"\xe2\x80\xa8", "\\u2028"},
      {"\xe2\x80\xa9", "\\u2029"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       "a\\u2028b\\u2029c"},
      {"\xe2\x80\xa7", "\xe2\x80\xa7"},  // U+2027 is left alone
      // Not UTF-8: every offending byte becomes one U+FFFD escape.
      {"\x80", "\\ufffd"},
      {"\xbf", "\\ufffd"},
      {"\xff", "\\ufffd"},
      {"\xfe\xff", "\\ufffd\\ufffd"},
      {"\xc0\x80", "\\ufffd\\ufffd"},             // overlong NUL
      {"\xc1\xbf", "\\ufffd\\ufffd"},             // overlong
      {"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},  // overlong "/"
      {"\xf0\x80\x80\xaf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},             // surrogate U+D800
      {"\xed\xbf\xbf", "\\ufffd\\ufffd\\ufffd"},             // surrogate U+DFFF
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // U+110000
      {"\xf5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xe2\x82", "\\ufffd\\ufffd"},  // cut short at the end
      {"\xe2\x82"
       "a",
       "\\ufffd\\ufffda"},  // cut short by an ASCII byte
      {"\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},
      {"\xc3"
       "\xc3\xa9",
       "\\ufffd\xc3\xa9"},  // a lead byte, then a valid pair
      {"ok\xffok<\xc3\xa9>\n", "ok\\ufffdok\\u003c\xc3\xa9\\u003e\\n"},
  };
  for (const auto& c : cases) {
    // The rows leave out the surrounding quotes, so they are added here. PrintToString keeps
    // control and invalid bytes readable in a failure message.
    EXPECT_EQ(literal(c.in), "\"" + c.want + "\"") << "input bytes: " << testing::PrintToString(c.in);
  }
}

TEST(JsonWriteStringTest, LongRunsAroundEscapes) {
  const std::string a(40000, 'a'), b(40000, 'b');
  // One escape sits between two long plain runs and a bad byte comes last, so both runs must be
  // copied whole and the tail must still be checked.
  EXPECT_EQ(literal(a + "<" + b + "\xff"), "\"" + a + "\\u003c" + b + "\\ufffd\"");
  std::string out = "prefix:";
  appendJsonString(out, "x");
  EXPECT_EQ(out, "prefix:\"x\"");  // appends, does not replace
}

TEST(JsonWriteStringTest, EveryOffsetAndNeighbour) {
  // The writer skips plain bytes many at a time: each kind of byte that needs work is found at
  // every position of a block, next to another one, and at the very end.
  const std::vector<escapeCase> specials = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"<", "\\u003c"},
      {">", "\\u003e"},
      {"&", "\\u0026"},
      {"\n", "\\n"},
      {std::string("\0", 1), "\\u0000"},
      {"\x1f", "\\u001f"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x80\xa8", "\\u2028"},
      {"\xff", "\\ufffd"},
      {"\xe2\x82", "\\ufffd\\ufffd"},
  };
  // Plain bytes just around the ones that need work: '!' (0x21), '%', '\'', '=', '?', '[', ']', DEL.
  const std::string plain = "!%'=?[]\x7f ~#$";
  for (const auto& sp : specials) {
    for (size_t at = 0; at < 40; at++) {
      std::string before, after;
      // The prefix cycles through the 12 plain bytes, which puts the special at offset "at" of the
      // input, from 0 to 39.
      for (size_t i = 0; i < at; i++) before += plain[i % plain.size()];
      // The tail is 15 to 37 bytes long, since at % 23 is at most 22, so the unsigned subtraction
      // cannot wrap. A step of 7 shares no factor with 12, so the tail mixes the plain bytes in
      // another order. It contains no byte above 0x7f, so it can never complete the cut-short
      // "\xe2\x82".
      for (size_t i = 0; i < 37 - at % 23; i++) after += plain[(i * 7) % plain.size()];
      EXPECT_EQ(literal(before + sp.in + after), "\"" + before + sp.want + after + "\"") << at;
      // With nothing after it, the special must be caught in whatever is left over after the last
      // full block.
      EXPECT_EQ(literal(before + sp.in), "\"" + before + sp.want + "\"") << at;
      EXPECT_EQ(literal(before + sp.in + sp.in + after), "\"" + before + sp.want + sp.want + after + "\"") << at;
    }
  }
}

TEST(JsonWriterTest, NestingAndSeparators) {
  // No call here writes a comma or colon: the writer has to work them out from the order of calls.
  // After the nested {} closes, for instance, the next element of "b" still needs its comma, while
  // the first member of a new object must not get one.
  jsonWriter w;
  jsonBeginObject(w);
  jsonKey(w, "a");
  jsonString(w, "x");
  jsonKey(w, "b");
  jsonBeginArray(w);
  jsonInt(w, 1);
  jsonInt(w, -2);
  jsonBeginObject(w);
  jsonEndObject(w);
  jsonBeginObject(w);
  jsonKey(w, "k");
  jsonNull(w);
  jsonEndObject(w);
  jsonEndArray(w);
  jsonKey(w, "c");
  jsonBool(w, true);
  jsonKey(w, "d");
  jsonNull(w);
  jsonKey(w, "e");
  jsonBeginArray(w);
  jsonEndArray(w);
  jsonKey(w, "<f>");
  jsonInt(w, 0);
  jsonKey(w, "g");
  jsonBool(w, false);
  jsonKey(w, "h");
  // The magnitude of LLONG_MIN does not fit in a long long, so formatting it by negating first
  // would overflow.
  jsonInt(w, LLONG_MIN);
  jsonKey(w, "i");
  jsonString(w, "");
  jsonEndObject(w);
  EXPECT_EQ(w.out,
            "{\"a\":\"x\",\"b\":[1,-2,{},{\"k\":null}],\"c\":true,\"d\":null,\"e\":[],\"\\u003cf\\u003e\":0,"
            "\"g\":false,\"h\":-9223372036854775808,\"i\":\"\"}");
}

// An array may be the outermost value; no enclosing object or key is required.
TEST(JsonWriterTest, ArrayOfStringsAtTopLevel) {
  jsonWriter w;
  jsonBeginArray(w);
  jsonString(w, "a");
  jsonString(w, "b");
  jsonEndArray(w);
  EXPECT_EQ(w.out, "[\"a\",\"b\"]");
}

// ---- reading ----

TEST(JsonParseTest, ReadsOneValueAndIgnoresTheRest) {
  // Only the first value has to be well formed. In the third row the second object is cut off, and
  // in the last one invalid UTF-8 follows, yet both parse because reading stops at the end of the
  // first value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"a\":1}", "{\"a\":1}"},
      {"{\"a\":1} trailing garbage", "{\"a\":1}"},
      {"{\"a\":1}{\"b\":", "{\"a\":1}"},
      {" \t\r\n [1,2]xyz", "[1,2]"},
      {"\"s\"}}}", "\"s\""},
      {"true false", "true"},
      {"null,", "null"},
      {"123 456", "123"},
      {"{\"a\":1}\n\xff\xfe", "{\"a\":1}"},
  };
  for (const auto& [text, want] : cases) {
    jsonDoc doc;
    ASSERT_OK(parseJsonPrefix(text, doc)) << text;
    // dump() writes compact text, so the whitespace skipped before a value does not show up in the
    // comparison.
    EXPECT_EQ(doc.dump(), want) << text;
  }
}

TEST(JsonParseTest, RepeatedKeyKeepsTheLastValueInItsPlace) {
  jsonDoc doc;
  // A repeat drops the earlier member and puts the new one at the point of the repeat: a, b, a
  // ends up as b, a. LaterMembersWinInDocumentOrder relies on this position, not just on the last
  // value surviving.
  ASSERT_OK(parseJsonPrefix("{\"a\":1,\"b\":2,\"a\":3,\"c\":{\"x\":1,\"x\":[2]}}", doc));
  EXPECT_EQ(doc.dump(), "{\"b\":2,\"a\":3,\"c\":{\"x\":[2]}}");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"a\":1,\"b\":2,\"a\":3,\"c\":4,\"b\":5}", "{\"a\":3,\"c\":4,\"b\":5}"},
      {"{\"a\":1,\"a\":2,\"a\":3}", "{\"a\":3}"},
      {"[{\"k\":1,\"k\":{\"k\":2,\"k\":3}},{\"k\":4}]", "[{\"k\":{\"k\":3}},{\"k\":4}]"},
  };
  for (const auto& [text, want] : cases) {
    // doc still holds the previous result here, so a successful parse must replace it rather than
    // merge into it.
    ASSERT_OK(parseJsonPrefix(text, doc)) << text;
    EXPECT_EQ(doc.dump(), want) << text;
  }
  // A large object keeps every member in document order; a repeat of its first key moves it last.
  std::string big = "{";
  // Each member ends with a comma, which lets the repeated k0 be added straight after the loop.
  // Comparing each new key with all earlier ones would cost about 1.25 billion comparisons at this
  // size.
  for (int i = 0; i < 50000; i++) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k0\":-1}";
  ASSERT_OK(parseJsonPrefix(big, doc));
  // k0 appears twice in the text but counts once, so 50001 written members give 50000, starting at
  // k1 and ending with the -1 of k0.
  ASSERT_EQ(doc.size(), 50000u);
  EXPECT_EQ(doc.begin().key(), "k1");
  EXPECT_EQ(doc.back(), -1);
  EXPECT_EQ(doc["k49999"], 49999);
}

TEST(JsonParseTest, FailsOnEmptyAndNonJson) {
  for (const std::string text : {"", "   \n", "nope", "{", "{\"a\":}", "[1,", "\xff", "<html>", "'x'", "{a:1}"}) {
    // The 42 is a marker. Inputs such as "[1," fail only after part of a value has been read, and
    // even then nothing partial may reach the caller's doc.
    jsonDoc doc = 42;
    const error err = parseJsonPrefix(text, doc);
    ASSERT_TRUE(err) << text;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(test::textOf(err).rfind("json: ", 0), 0u) << test::textOf(err);
    EXPECT_EQ(doc, jsonDoc(42)) << "out is untouched on failure";
  }
}

TEST(JsonParseTest, NestingLimit) {
  jsonDoc doc;
  // The third argument limits open containers; scalars add no level. [[1]] is two deep and passes
  // with 2, while [[[1]]] is three deep and fails. Objects count the same way as arrays.
  EXPECT_OK(parseJsonPrefix("[[1]]", doc, 2));
  EXPECT_TRUE(parseJsonPrefix("[[[1]]]", doc, 2));
  EXPECT_TRUE(parseJsonPrefix("{\"a\":{\"b\":{}}}", doc, 2));

  // With no limit passed, the default applies: exactly 10000 levels are accepted and 10001 are
  // refused.
  const std::string ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_OK(parseJsonPrefix(ok, doc));
  const std::string tooDeep = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_TRUE(parseJsonPrefix(tooDeep, doc));
}

// Every value counts: containers, member values and elements, at any depth.
TEST(JsonParseTest, ValueLimit) {
  jsonDoc doc;
  // Each row carries its exact value count. Keys are not counted: {"a":[1,2],"b":"x"} has the
  // object, the array, 1, 2 and "x", which makes 5.
  struct row {
    std::string text;
    size_t values;
  };
  for (const row& r : std::vector<row>{
           {"1", 1}, {"[]", 1}, {"[{},null]", 3}, {"{\"a\":[1,2],\"b\":\"x\"}", 5}, {"[[[[\"deep\"]]]]", 5}}) {
    EXPECT_OK(parseJsonPrefix(r.text, doc, 10000, r.values)) << r.text;
    // One below the exact count must fail. For the rows with a single value this passes 0, which
    // therefore means no values at all, not "unlimited".
    const error over = parseJsonPrefix(r.text, doc, 10000, r.values - 1);
    EXPECT_EQ(test::textOf(over), "json: more than " + std::to_string(r.values - 1) + " values") << r.text;
  }
}

TEST(JsonParseTest, HundredThousandLevelsFailCleanly) {
  jsonDoc doc;
  // The brackets are never closed, so the text is also incomplete. An error about depth shows that
  // the limit stops the parser on the way down, before it reaches the end of the input.
  const error arrays = parseJsonPrefix(std::string(100000, '['), doc);
  ASSERT_TRUE(arrays);
  EXPECT_NE(test::textOf(arrays).find("depth"), std::string::npos) << test::textOf(arrays);

  // This text is balanced and valid, so its depth is the only reason left for it to fail.
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  objects += "1";
  objects += std::string(100000, '}');
  EXPECT_TRUE(parseJsonPrefix(objects, doc));
}

// Uses EXPECT_OK because the ASSERT macros return without a value and so cannot be used in a
// function that returns one. A bad text marks the test as failed, but the caller still gets a doc
// and carries on.
jsonDoc parsed(const std::string& text) {
  jsonDoc doc;
  const error err = parseJsonPrefix(text, doc);
  EXPECT_OK(err) << text << ": " << test::textOf(err);
  return doc;
}

TEST(JsonDecodeTest, Int64IsStrict) {
  // The written form decides, not the numeric value: "-0" is an integer and gives 0, whereas
  // "-0.0", "1.0" and "1e3" below are refused although they are whole numbers.
  const std::vector<std::pair<std::string, int64_t>> good = {
      {"0", 0}, {"-0", 0}, {"42", 42}, {"-9223372036854775808", INT64_MIN}, {"9223372036854775807", INT64_MAX},
  };
  for (const auto& [text, want] : good) {
    int64_t out = 7;
    EXPECT_OK(decodeInt64(parsed(text), out)) << text;
    EXPECT_EQ(out, want) << text;
  }
  // The large values cover separate overflows: 9223372036854775808 is one past INT64_MAX,
  // 18446744073709551615 still fits an unsigned 64-bit integer and so needs its own range check,
  // and 18446744073709551616 fits neither type.
  for (const std::string text : {"1.5", "1e3", "1E3", "1.0", "-0.0", "9223372036854775808", "18446744073709551615",
                                 "18446744073709551616", "-9223372036854775809", "\"5\"", "true", "[]", "{}"}) {
    int64_t out = 7;
    EXPECT_TRUE(decodeInt64(parsed(text), out)) << text;
    EXPECT_EQ(out, 7) << text;
  }
}

TEST(JsonDecodeTest, StringAndBoolAreStrict) {
  std::string s = "keep";
  EXPECT_OK(decodeString(parsed("\"v\\u00e9\""), s));
  EXPECT_EQ(s, "v\xc3\xa9");
  s = "keep";
  for (const std::string text : {"1", "true", "[]", "{}"}) {
    const error err = decodeString(parsed(text), s);
    EXPECT_TRUE(err) << text;
    EXPECT_EQ(s, "keep");
  }
  EXPECT_EQ(test::textOf(decodeString(parsed("12"), s)), "json: cannot decode number into string");

  bool b = false;
  EXPECT_OK(decodeBool(parsed("true"), b));
  EXPECT_TRUE(b);
  for (const std::string text : {"1", "0", "\"true\"", "[]"}) {
    // Reset to true on each pass, so treating 0 as false would show up as a changed value.
    b = true;
    EXPECT_TRUE(decodeBool(parsed(text), b)) << text;
    EXPECT_TRUE(b);
  }
}

TEST(JsonDecodeTest, StringListAndMap) {
  std::vector<std::string> list = {"old"};
  // A null element keeps its slot as an empty string, so positions in the list do not shift.
  // Success replaces the old contents instead of appending to them.
  EXPECT_OK(decodeStringList(parsed("[\"a\",null,\"b\"]"), list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_OK(decodeStringList(parsed("[]"), list));
  EXPECT_TRUE(list.empty());
  list = {"old"};
  // ["a",1] fails only at its second element, yet the list must still be {"old"}. The elements
  // read so far may not be left in the caller's list.
  for (const std::string text : {"[\"a\",1]", "{}", "\"a\"", "[[\"a\"]]"}) {
    EXPECT_TRUE(decodeStringList(parsed(text), list)) << text;
    EXPECT_EQ(list, std::vector<std::string>{"old"}) << text;
  }

  std::map<std::string, std::string> map = {{"old", "x"}};
  // The map follows the list's rules: null becomes an empty string, and the "old" entry is gone
  // after a successful decode.
  EXPECT_OK(decodeStringMap(parsed("{\"K\":\"v\",\"n\":null,\"e\":\"\"}"), map));
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"K", "v"}, {"n", ""}, {"e", ""}}));
  map = {{"old", "x"}};
  for (const std::string text : {"{\"k\":1}", "[]", "\"a\"", "{\"k\":{}}"}) {
    EXPECT_TRUE(decodeStringMap(parsed(text), map)) << text;
    EXPECT_EQ(map.size(), 1u) << text;
  }
}

struct target {
  int64_t port = 0;
};
struct step {
  std::string name, run;
};
// The initial values are what a field keeps when its key is absent or null. deployTarget is
// optional so that "not given" differs from a target whose port is 0.
struct record {
  std::string buildId;
  int64_t buildNumber = 0;
  bool flag = false;
  std::vector<step> steps;
  std::vector<std::string> paths;
  std::optional<target> deployTarget;
};

// The lambdas write straight into s through references, so a null or missing member simply leaves
// the string as it was.
error decodeStep(const jsonDoc& v, step& s) {
  return decodeObject(v, {{"name", [&](const jsonDoc& e) { return decodeString(e, s.name); }},
                          {"run", [&](const jsonDoc& e) { return decodeString(e, s.run); }}});
}

// Maps each key to a callback that fills one field of r. Errors from nested decodes pass back up
// through decodeObject, which is how a bad "run" inside "steps" comes to be reported as steps.run.
error decodeRecord(const jsonDoc& v, record& r) {
  return decodeObject(
      v, {
             {"buildId", [&](const jsonDoc& e) { return decodeString(e, r.buildId); }},
             {"buildNumber", [&](const jsonDoc& e) { return decodeInt64(e, r.buildNumber); }},
             {"flag", [&](const jsonDoc& e) { return decodeBool(e, r.flag); }},
             {"steps", [&](const jsonDoc& e) { return decodeList<step>(e, r.steps, decodeStep); }},
             {"paths", [&](const jsonDoc& e) { return decodeStringList(e, r.paths); }},
             {"deployTarget",
              [&](const jsonDoc& e) {
                // Decodes into a local and assigns it only on success, so a bad port leaves
                // deployTarget as it was. A null must not reach this callback: decodeObject
                // accepts null, so a target with port 0 would be stored.
                target t;
                if (auto err = decodeObject(e, {{"port", [&](const jsonDoc& p) { return decodeInt64(p, t.port); }}}))
                  return err;
                r.deployTarget = t;
                return noError();
              }},
         });
}

TEST(JsonDecodeTest, ObjectMatchesKeysExactlyThenIgnoringCase) {
  record r;
  // Unknown keys are skipped whatever they hold. The null in STEPS still yields an element, a
  // default step, which is why two steps are expected.
  ASSERT_OK(decodeRecord(parsed("{\"BUILDID\":\"b1\",\"buildnumber\":7,\"Flag\":true,\"unknown\":[1,{}],"
                                "\"STEPS\":[{\"NAME\":\"n\",\"Run\":\"r\"},null],\"deploytarget\":{\"PORT\":22}}"),
                         r));
  EXPECT_EQ(r.buildId, "b1");
  EXPECT_EQ(r.buildNumber, 7);
  EXPECT_TRUE(r.flag);
  ASSERT_EQ(r.steps.size(), 2u);
  EXPECT_EQ(r.steps[0].name, "n");
  EXPECT_EQ(r.steps[0].run, "r");
  EXPECT_EQ(r.steps[1].name, "");
  ASSERT_TRUE(r.deployTarget);
  EXPECT_EQ(r.deployTarget->port, 22);
}

TEST(JsonDecodeTest, ExactKeyPreferredOverCaseInsensitive) {
  std::string lowerName, upperName;
  // The two names differ only in case. "Name" goes to the second field although the first also
  // matches when case is ignored, so exact matches have to be tried across all fields first.
  const std::vector<jsonField> fields = {
      {"name", [&](const jsonDoc& e) { return decodeString(e, lowerName); }},
      {"Name", [&](const jsonDoc& e) { return decodeString(e, upperName); }},
  };
  ASSERT_OK(decodeObject(parsed("{\"Name\":\"exact\"}"), fields));
  EXPECT_EQ(lowerName, "");
  EXPECT_EQ(upperName, "exact");
  ASSERT_OK(decodeObject(parsed("{\"NAME\":\"folded\"}"), fields));
  EXPECT_EQ(lowerName, "folded");  // the first field that matches without regard to case
  // Still "exact" from the previous call: both calls share the same variables, and only a matched
  // field is written.
  EXPECT_EQ(upperName, "exact");
}

TEST(JsonDecodeTest, LaterMembersWinInDocumentOrder) {
  // An exact key does not outrank a later one in another case, and a later null is skipped. The
  // last two rows need the parser to move repeats: BUILDID a, buildId b, BUILDID c is stored as
  // buildId b, BUILDID c, giving "c". Had the repeat stayed in its first place, "b" would have
  // won.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"buildId\":\"a\",\"buildId\":\"b\"}", "b"},
      {"{\"BUILDID\":\"a\",\"buildId\":\"b\"}", "b"},
      {"{\"buildId\":\"b\",\"BUILDID\":\"a\"}", "a"},
      {"{\"buildId\":\"a\",\"buildid\":null}", "a"},
      {"{\"buildId\":\"a\",\"BUILDID\":\"b\",\"buildId\":\"c\"}", "c"},
      {"{\"BUILDID\":\"a\",\"buildId\":\"b\",\"BUILDID\":\"c\"}", "c"},
  };
  for (const auto& [text, want] : cases) {
    record r;
    ASSERT_OK(decodeRecord(parsed(text), r)) << text;
    EXPECT_EQ(r.buildId, want) << text;
  }
}

TEST(JsonDecodeTest, NullsLeaveFieldsUntouched) {
  record r;
  r.buildId = "kept";
  r.buildNumber = 3;
  r.paths = {"p"};
  ASSERT_OK(decodeRecord(parsed("{\"buildId\":null,\"buildNumber\":null,\"paths\":null,\"deployTarget\":null}"), r));
  EXPECT_EQ(r.buildId, "kept");
  EXPECT_EQ(r.buildNumber, 3);
  EXPECT_EQ(r.paths, std::vector<std::string>{"p"});
  EXPECT_FALSE(r.deployTarget);

  // A null for the whole record counts as success and changes nothing, just like a null member.
  ASSERT_OK(decodeRecord(parsed("null"), r));
  EXPECT_EQ(r.buildId, "kept");
}

TEST(JsonDecodeTest, TypeMismatchesFailWithTheField) {
  // Nested field names are joined with dots under a single "json: field" prefix, and list
  // positions are left out: the error in the first step reads steps.run. An error in the outermost
  // value names no field.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "json: cannot decode array into an object"},
      {"\"x\"", "json: cannot decode string into an object"},
      {"{\"buildNumber\":\"7\"}", "json: field buildNumber: cannot decode string into int64"},
      {"{\"buildNumber\":1.5}", "json: field buildNumber: cannot decode number 1.5 into int64"},
      {"{\"buildId\":5}", "json: field buildId: cannot decode number into string"},
      {"{\"flag\":\"true\"}", "json: field flag: cannot decode string into bool"},
      {"{\"steps\":{}}", "json: field steps: cannot decode object into a list"},
      {"{\"steps\":[{\"run\":1}]}", "json: field steps.run: cannot decode number into string"},
      {"{\"deployTarget\":{\"port\":\"22\"}}", "json: field deployTarget.port: cannot decode string into int64"},
      {"{\"deployTarget\":[]}", "json: field deployTarget: cannot decode array into an object"},
  };
  for (const auto& [text, want] : cases) {
    record r;
    const error err = decodeRecord(parsed(text), r);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(test::textOf(err), want) << text;
  }
}

}  // namespace
}  // namespace fx
