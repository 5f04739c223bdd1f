/*
 * Checks the json module's writers, lenient readers and strict reader against literal text. A
 * json::Value writes its object keys sorted at every depth, while json::Ordered keeps them in the
 * order they were assigned. The get_* readers give nullopt or nullptr both for an absent field and
 * for one of the wrong type. parse_strict additionally reports the top-level keys in document
 * order, repeats included, and counts how often given keys occur.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace tlw {
namespace {

TEST(Json, CompactTextSortsKeysAndOrderedKeepsThem) {
  json::Value v = {{"zeta", 1}, {"alpha", "x"}, {"mid", {{"b", true}, {"a", nullptr}}}};
  // The nested object is sorted too: "b" then "a" in the input comes out as "a" then "b".
  EXPECT_EQ(json::compact(v), R"({"alpha":"x","mid":{"a":null,"b":true},"zeta":1})");
  json::Ordered o;
  o["zeta"] = 1;
  o["alpha"] = "x";
  EXPECT_EQ(json::compact(o), R"({"zeta":1,"alpha":"x"})");
  EXPECT_EQ(json::pretty(o), "{\n  \"zeta\": 1,\n  \"alpha\": \"x\"\n}");
  EXPECT_EQ(json::compact(json::Value("line\nquote\" \x01 </script>")),
            R"("line\nquote\" \u0001 </script>")");
  // Invalid UTF-8 is replaced rather than thrown on.
  EXPECT_EQ(json::compact(json::Value(std::string("a\xFF"))), "\"a\xEF\xBF\xBD\"");
}

TEST(Json, LenientReadersTreatWrongTypesAsAbsent) {
  const auto v = *json::parse(
      R"({"s":"text","b":true,"i":-5,"u":18446744073709551615,"f":1.5,"n":null,"a":[1],"o":{}})");
  EXPECT_EQ(json::get_string(v, "s"), "text");
  EXPECT_EQ(json::get_string(v, "i"), std::nullopt);
  EXPECT_EQ(json::get_bool(v, "b"), true);
  EXPECT_EQ(json::get_bool(v, "s"), std::nullopt);
  EXPECT_EQ(json::get_i64(v, "i"), -5);
  // 18446744073709551615 is 2^64-1, beyond the int64 range, so it reads as absent rather than
  // wrapping; a float is absent for integer readers too.
  EXPECT_EQ(json::get_i64(v, "u"), std::nullopt);
  EXPECT_EQ(json::get_i64(v, "f"), std::nullopt);
  EXPECT_EQ(json::get_u64(v, "u"), 18446744073709551615ULL);
  // A negative number has no unsigned reading.
  EXPECT_EQ(json::get_u64(v, "i"), std::nullopt);
  EXPECT_EQ(json::get_string(v, "n"), std::nullopt);
  EXPECT_EQ(json::get_string(v, "missing"), std::nullopt);
  EXPECT_NE(json::get_array(v, "a"), nullptr);
  EXPECT_EQ(json::get_array(v, "o"), nullptr);
  EXPECT_NE(json::get_object(v, "o"), nullptr);
  EXPECT_EQ(json::get_string(json::Value::array(), "s"), std::nullopt);
  // parse fails both on truncated input and on trailing text after a complete value.
  EXPECT_FALSE(json::parse("{"));
  EXPECT_FALSE(json::parse("{} x"));
}

TEST(Json, StrictReaderKeepsRepeatedKeysAndRefusesTrailingText) {
  auto doc = json::parse_strict(R"( {"a":1,"b":{"a":2,"a":3},"a":4} )");
  ASSERT_TRUE(doc.ok());
  // Only top-level keys are listed, with the repeated "a" kept; the two "a" keys inside "b" are
  // not.
  EXPECT_EQ((std::vector<std::string>{"a", "b", "a"}), doc->top_keys);
  EXPECT_EQ(doc->occurrences({"a"}), 2U);
  EXPECT_EQ(doc->occurrences({"b"}), 1U);
  // The counts for the listed keys add up: "x" 0 + "b" 1 + "a" 2 = 3.
  EXPECT_EQ(doc->occurrences({"x", "b", "a"}), 3U);
  // Of repeated keys, the value keeps the last one, 4.
  EXPECT_EQ(doc->value["a"], 4);

  auto arr = json::parse_strict(R"([{"a":1},2])");
  ASSERT_TRUE(arr.ok());
  EXPECT_TRUE(arr->top_keys.empty());

  // Two values, trailing text, empty input, a missing value, and trailing commas in an array and
  // in an object.
  for (const char* bad : {"{} {}", "{\"a\":1} x", "", "{\"a\":}", "[1,]", "{\"a\":1,}"}) {
    EXPECT_FALSE(json::parse_strict(bad).ok()) << bad;
  }
  EXPECT_EQ(json::duplicate_field("roles"), "duplicate field `roles`");
  EXPECT_EQ(json::missing_field("token_type"), "missing field `token_type`");
}

}  // namespace
}  // namespace tlw
