/*
 * Checks that Result holds either a value or an error made with err, including when both types are
 * the same, for a move-only value, and for void. half is the example: 8 gives 4, and 3 gives the
 * error "odd".
 */
#include "base/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tlw {
namespace {

Result<int, std::string> half(int n) {
  // err marks the string as the error; without it the string would be converted as a value.
  if (n % 2 != 0) return err(std::string("odd"));
  return n / 2;
}

TEST(Result, HoldsValueOrError) {
  auto a = half(8);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 4);
  auto b = half(3);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "odd");
  EXPECT_EQ(b.value_or(-1), -1);
}

TEST(Result, SameValueAndErrorTypesStayDistinct) {
  Result<std::string, std::string> v = std::string("value");
  // Both types are std::string here, so only err decides which side is held.
  Result<std::string, std::string> e = err(std::string("error"));
  EXPECT_TRUE(v.ok());
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "error");
}

TEST(Result, MoveOnlyValuesAndVoid) {
  Result<std::unique_ptr<int>, int> p = std::make_unique<int>(7);
  // Calling value() on an rvalue moves the unique_ptr out of the Result.
  auto owned = std::move(p).value();
  EXPECT_EQ(*owned, 7);

  // A default-constructed Result<void, E> counts as success.
  Result<void, std::string> fine;
  EXPECT_TRUE(fine.ok());
  Result<void, std::string> failed = err("disk full");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "disk full");
}

}  // namespace
}  // namespace tlw
