/*
 * Tests the JSON helpers: parsing with a depth limit, writing, and two ways to read members of an
 * object. The strict readers throw a JsonError whose message names the key, while the lenient ones
 * treat a missing key, a wrong type or a non-object alike as absent. The strict tests share one
 * constant document; the lenient ones build their own. Exact error sentences are compared, so
 * changing a message means changing these tables too.
 */
#include <gtest/gtest.h>

#include <functional>

#include "TalvoPlatform/Json.h"

namespace talvo::platform {
namespace {

// Builds balanced nesting, for example "[[[]]]" for depth 3. With other brackets passed in, it
// does the same for those.
std::string nested(int depth, char open = '[', char close = ']') {
  return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
}

// Turns the outcome into text, so that a read which doesn't throw shows up as a mismatch with "no
// error". Exceptions of other types pass through and fail the test.
std::string errorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const JsonError& e) {
    return e.what();
  }
  return "no error";
}

TEST(JsonParseTest, ParsesDocumentsAndTopLevelScalars) {
  // The two texts list their keys in different order, so equality must not depend on it.
  EXPECT_EQ(parseJson(R"({"b":1,"a":[true,null]})"), Json::parse(R"({"a":[true,null],"b":1})"));
  EXPECT_EQ(parseJson("42"), Json(42));
  EXPECT_EQ(parseJson(R"("text")"), Json("text"));
  EXPECT_EQ(parseJson("null"), Json(nullptr));
  EXPECT_EQ(parseJson(" false "), Json(false));
}

TEST(JsonParseTest, BadSyntaxThrowsOrIsAbsent) {
  // Beyond broken syntax, this covers a second document after the first, a byte that is not valid
  // UTF-8, NaN and comments; all are refused, with no extensions to the standard.
  for (const char* text : {"", "{", "[1,]", "{\"a\" 1}", "tru", "{} {}", "\"\xFF\"", "NaN", "// c\n{}"}) {
    EXPECT_THROW(parseJson(text), JsonError) << text;
    EXPECT_EQ(tryParseJson(text), std::nullopt) << text;
  }
}

TEST(JsonParseTest, BadSyntaxNamesTheLineAndColumn) {
  // Line and column count from 1 and point at the offending character: in " 2,," the second comma
  // is column 4. When the text ends too early, the column is one past its end, so five characters
  // give column 6.
  const std::pair<const char*, const char*> cases[] = {
      {"{x", "Not valid JSON at line 1, column 2"},
      {"[1,\n 2,,\n 3]", "Not valid JSON at line 2, column 4"},
      {"{\"a\":", "Not valid JSON at line 1, column 6"},
  };
  for (const auto& [text, sentence] : cases) {
    try {
      parseJson(text);
      // Without this, a parse that wrongly succeeds would pass unnoticed, as the comparison sits
      // in the catch block.
      ADD_FAILURE() << text;
    } catch (const JsonError& error) {
      EXPECT_EQ(std::string(error.what()), sentence) << text;
    }
  }
}

TEST(JsonParseTest, DepthLimitCountsNestedContainers) {
  EXPECT_NO_THROW(parseJson(nested(8), 8));
  EXPECT_THROW(parseJson(nested(9), 8), JsonError);
  // Objects and arrays count alike: three objects around one array make 4, and one more array goes
  // over the limit.
  EXPECT_NO_THROW(parseJson(R"({"a":{"b":{"c":[1]}}})", 4));
  EXPECT_THROW(parseJson(R"({"a":{"b":{"c":[[1]]}}})", 4), JsonError);
  EXPECT_NO_THROW(parseJson(nested(kDefaultJsonDepthLimit)));
  EXPECT_THROW(parseJson(nested(kDefaultJsonDepthLimit + 1)), JsonError);
  // A scalar is not a container, so it passes even with a limit of 0, where an empty array already
  // fails.
  EXPECT_EQ(parseJson("7", 0), Json(7));
  EXPECT_THROW(parseJson("[]", 0), JsonError);
}

TEST(JsonParseTest, HugeNestingFailsCleanly) {
  // Unterminated and terminated: neither may recurse or build the whole tree.
  const std::string open(100'000, '[');
  // Never closed, so the text is invalid anyway; what matters is that it ends in an ordinary
  // JsonError and not in an exhausted stack.
  EXPECT_THROW(parseJson(open), JsonError);
  EXPECT_EQ(tryParseJson(nested(100'000)), std::nullopt);
  EXPECT_EQ(tryParseJson(std::string(100'000, '{')), std::nullopt);
}

TEST(JsonDumpTest, CompactAndPrettyWithSortedKeys) {
  const Json value = parseJson(R"({"zeta":1,"alpha":{"b":[1,2],"a":"x"}})");
  // Keys come out sorted at each level, whatever their order in the input, so equal documents give
  // equal text.
  EXPECT_EQ(dumpJson(value), R"({"alpha":{"a":"x","b":[1,2]},"zeta":1})");
  EXPECT_EQ(dumpPrettyJson(value),
            "{\n  \"alpha\": {\n    \"a\": \"x\",\n    \"b\": [\n      1,\n      2\n    ]\n  },\n  \"zeta\": 1\n}");
}

TEST(JsonDumpTest, InvalidUtf8InAStringDoesNotThrow) {
  const Json value = {{"k", std::string("a\xFF")}};
  // The stray byte is written as U+FFFD, the three bytes EF BF BD, so the output remains valid
  // UTF-8.
  EXPECT_EQ(dumpJson(value), "{\"k\":\"a\xEF\xBF\xBD\"}");
}

TEST(JsonDumpTest, SetIfPresentNeverWritesNull) {
  Json object = Json::object();
  // An empty optional leaves the key out altogether, so a reader sees it as missing and not as
  // null.
  setIfPresent(object, "a", std::optional<int>());
  setIfPresent(object, "b", std::optional<std::string>("x"));
  EXPECT_EQ(dumpJson(object), R"({"b":"x"})");
}

// Shared by the strict tests, with a member for each kind of value. "big" is 2^64 - 1, too large
// for a signed 64-bit integer, and "nothing" is present but null, which differs from a missing
// key.
const Json kDocument = Json::parse(R"({
  "name": "alpha", "count": 3, "countFloat": 3.0, "fraction": 3.5, "big": 18446744073709551615,
  "flag": true, "date": 100.5, "nested": {"x": 1}, "list": [1, 2], "nothing": null, "unknown": "ignored"
})");

TEST(JsonStrictTest, ReadsRequiredValues) {
  EXPECT_EQ(strict::requiredString(kDocument, "name"), "alpha");
  EXPECT_EQ(strict::requiredInt(kDocument, "count"), 3);
  // A number written as 3.0 still counts as an integer because it has no fractional part; 3.5 is
  // refused further down.
  EXPECT_EQ(strict::requiredInt(kDocument, "countFloat"), 3);
  EXPECT_EQ(strict::requiredDouble(kDocument, "count"), 3.0);
  EXPECT_EQ(strict::requiredDouble(kDocument, "fraction"), 3.5);
  EXPECT_TRUE(strict::requiredBool(kDocument, "flag"));
  EXPECT_EQ(strict::requiredDate(kDocument, "date"), fromSecondsSinceReferenceDate(100.5));
  EXPECT_EQ(strict::requiredObject(kDocument, "nested"), Json::parse(R"({"x":1})"));
  EXPECT_EQ(strict::requiredArray(kDocument, "list"), Json::parse("[1,2]"));
  // Compares addresses: the check returns the object it was given, not a copy.
  EXPECT_EQ(&strict::object(kDocument), &kDocument);
}

TEST(JsonStrictTest, ErrorsNameTheKey) {
  // The read is stored as a function so that it runs, and throws, only inside errorOf.
  struct Case {
    std::function<void()> read;
    const char* message;
  };
  // A required key that is null has the wrong type and is not called missing. Nothing is
  // converted: a boolean is neither an integer nor a double, and a number is not a boolean. The
  // optional readers forgive absence and null only, so they still throw for a wrong type. Dates
  // have a message of their own for numbers the clock can't hold.
  const Case cases[] = {
      {[] { strict::requiredString(kDocument, "missing"); }, "Missing key \"missing\""},
      {[] { strict::requiredString(kDocument, "nothing"); }, "Key \"nothing\" has the wrong type"},
      {[] { strict::requiredString(kDocument, "count"); }, "Key \"count\" has the wrong type"},
      {[] { strict::requiredInt(kDocument, "name"); }, "Key \"name\" has the wrong type"},
      {[] { strict::requiredInt(kDocument, "fraction"); }, "Key \"fraction\" has the wrong type"},
      {[] { strict::requiredInt(kDocument, "big"); }, "Key \"big\" has the wrong type"},
      {[] { strict::requiredInt(kDocument, "flag"); }, "Key \"flag\" has the wrong type"},
      {[] { strict::requiredDouble(kDocument, "name"); }, "Key \"name\" has the wrong type"},
      {[] { strict::requiredBool(kDocument, "count"); }, "Key \"count\" has the wrong type"},
      {[] { strict::requiredDate(kDocument, "name"); }, "Key \"name\" has the wrong type"},
      {[] { strict::requiredObject(kDocument, "list"); }, "Key \"list\" has the wrong type"},
      {[] { strict::requiredArray(kDocument, "nested"); }, "Key \"nested\" has the wrong type"},
      {[] { strict::optionalString(kDocument, "count"); }, "Key \"count\" has the wrong type"},
      {[] { strict::optionalBool(kDocument, "name"); }, "Key \"name\" has the wrong type"},
      {[] { strict::optionalInt(kDocument, "fraction"); }, "Key \"fraction\" has the wrong type"},
      {[] { strict::optionalDouble(kDocument, "flag"); }, "Key \"flag\" has the wrong type"},
      {[] { strict::optionalDate(kDocument, "list"); }, "Key \"list\" has the wrong type"},
      // "big" lies far past the clock's last year.
      {[] { strict::requiredDate(kDocument, "big"); }, "The date at \"big\" is out of range."},
      {[] { strict::optionalDate(kDocument, "big"); }, "The date at \"big\" is out of range."},
      {[] { strict::date(Json(-1e300), "restarts"); }, "The date at \"restarts\" is out of range."},
      {[] { strict::object(Json::array(), "connection file"); }, "The connection file is not a JSON object"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.read), c.message);
}

TEST(JsonStrictTest, OptionalAbsentOrNullIsNothing) {
  // One key is absent and the other is null; the optional readers don't tell them apart.
  for (const char* key : {"missing", "nothing"}) {
    EXPECT_EQ(strict::optionalString(kDocument, key), std::nullopt);
    EXPECT_EQ(strict::optionalBool(kDocument, key), std::nullopt);
    EXPECT_EQ(strict::optionalInt(kDocument, key), std::nullopt);
    EXPECT_EQ(strict::optionalDouble(kDocument, key), std::nullopt);
    EXPECT_EQ(strict::optionalDate(kDocument, key), std::nullopt);
  }
  EXPECT_EQ(strict::optionalString(kDocument, "name"), "alpha");
  EXPECT_EQ(strict::optionalInt(kDocument, "count"), 3);
  EXPECT_EQ(strict::optionalDate(kDocument, "date"), fromSecondsSinceReferenceDate(100.5));
}

TEST(JsonStrictTest, ReadingFromANonObjectThrows) {
  EXPECT_THROW(strict::requiredString(Json::array(), "a"), JsonError);
  // An optional read still needs an object to read from: only the member may be absent, not its
  // container.
  EXPECT_THROW(strict::optionalString(Json("text"), "a"), JsonError);
}

TEST(JsonLenientTest, WrongTypeIsAbsent) {
  // Each key is named after its value, and several numbers come in pairs, such as "i" and
  // "iFloat", to show that the way a number is written doesn't matter while its value does.
  const Json payload = Json::parse(R"({
    "s": "text", "t": true, "f": false, "zero": 0, "one": 1, "oneFloat": 1.0, "two": 2, "half": 0.5,
    "i": 3, "iFloat": 3.0, "iFrac": 3.5, "neg": -7, "huge": 1e19, "big": 18446744073709551615,
    "o": {"a": 1}, "a": [1], "n": null
  })");
  struct FlagCase {
    const char* key;
    std::optional<bool> expected;
  };
  // Besides true and false, the numbers 0 and 1 are accepted as flags, also when written 1.0.
  // Other numbers, such as 2 or 0.5, are absent and not simply true.
  for (const auto& c : {FlagCase{"t", true}, FlagCase{"f", false}, FlagCase{"zero", false}, FlagCase{"one", true},
                        FlagCase{"oneFloat", true}, FlagCase{"two", std::nullopt}, FlagCase{"half", std::nullopt},
                        FlagCase{"s", std::nullopt}, FlagCase{"n", std::nullopt}, FlagCase{"missing", std::nullopt}}) {
    EXPECT_EQ(lenient::flag(payload, c.key), c.expected) << c.key;
  }
  struct IntegerCase {
    const char* key;
    std::optional<std::int64_t> expected;
  };
  // 1e19 has no fraction but lies above the signed 64-bit maximum of about 9.22e18, so it is
  // absent and not clipped. The conversion doesn't work backwards from flags: true is not read as
  // 1.
  for (const auto& c : {IntegerCase{"i", 3}, IntegerCase{"iFloat", 3}, IntegerCase{"neg", -7},
                        IntegerCase{"iFrac", std::nullopt}, IntegerCase{"huge", std::nullopt},
                        IntegerCase{"big", std::nullopt}, IntegerCase{"s", std::nullopt},
                        IntegerCase{"t", std::nullopt}, IntegerCase{"n", std::nullopt}}) {
    EXPECT_EQ(lenient::integer(payload, c.key), c.expected) << c.key;
  }
  EXPECT_EQ(lenient::number(payload, "iFrac"), 3.5);
  EXPECT_EQ(lenient::number(payload, "i"), 3.0);
  EXPECT_EQ(lenient::number(payload, "s"), std::nullopt);
  EXPECT_EQ(lenient::string(payload, "s"), "text");
  EXPECT_EQ(lenient::string(payload, "i"), std::nullopt);
  // The result points into the payload itself, so it is usable only while the payload lives and is
  // not changed. A wrong type gives a null pointer.
  EXPECT_EQ(lenient::object(payload, "o"), &payload["o"]);
  EXPECT_EQ(lenient::object(payload, "a"), nullptr);
  EXPECT_EQ(lenient::array(payload, "a"), &payload["a"]);
  EXPECT_EQ(lenient::array(payload, "o"), nullptr);
}

TEST(JsonLenientTest, NonObjectsReadAsAbsent) {
  // An array, a string, null and a number stand in for the object; looking up a key in them must
  // give absent and not throw.
  for (const Json& value : {Json::array({1}), Json("s"), Json(nullptr), Json(3)}) {
    EXPECT_EQ(lenient::string(value, "k"), std::nullopt);
    EXPECT_EQ(lenient::flag(value, "k"), std::nullopt);
    EXPECT_EQ(lenient::integer(value, "k"), std::nullopt);
    EXPECT_EQ(lenient::number(value, "k"), std::nullopt);
    EXPECT_EQ(lenient::object(value, "k"), nullptr);
    EXPECT_EQ(lenient::array(value, "k"), nullptr);
  }
}

TEST(JsonLenientTest, IntegerRangeEdges) {
  const Json payload = Json::parse(R"({"max": 9223372036854775807, "min": -9223372036854775808,
                                        "twoTo63": 9223372036854775808, "minFloat": -9223372036854775808.0})");
  EXPECT_EQ(lenient::integer(payload, "max"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(lenient::integer(payload, "min"), std::numeric_limits<std::int64_t>::min());
  // One above the maximum: it must come back as absent and not wrap round to the minimum.
  EXPECT_EQ(lenient::integer(payload, "twoTo63"), std::nullopt);
  // -2^63 is a power of two, so a double holds it exactly and the lower edge is still accepted
  // when written as a fraction.
  EXPECT_EQ(lenient::integer(payload, "minFloat"), std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace talvo::platform
