/*
 * Checks the JSON readers and writer of the sign-in records and the exchange secret generator.
 * TenantInfo and MicrosoftStartResponse accept either an object or a positional array, reject
 * wrong types and duplicate keys, and TenantInfo writes its fields in declaration order.
 */
#include "net/sign_in.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tlw {
namespace {

TEST(SignInRecords, TenantAndStartResponseReaders) {
  // The array form is read positionally as id, name and slug, leaving status and plan absent.
  auto arr = TenantInfo::from_json(R"(["t","Name","slug"])");
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ(*arr, (TenantInfo{"t", "Name", "slug", std::nullopt, std::nullopt}));
  EXPECT_FALSE(TenantInfo::from_json(R"({"id":"t","name":"n","slug":7})").ok());
  EXPECT_FALSE(TenantInfo::from_json(R"({"id":"t","name":"n","slug":"s","plan":3})").ok());
  EXPECT_FALSE(TenantInfo::from_json("").ok());
  // Keys are written in field order rather than sorted, with an absent plan written as null.
  EXPECT_EQ(json::compact(TenantInfo{"t", "n", "s", "active", std::nullopt}.to_json()),
            R"({"id":"t","name":"n","slug":"s","status":"active","plan":null})");

  auto start = MicrosoftStartResponse::from_json(
      R"({"authorization_url":"https://login.example/x","ttl":60})");
  ASSERT_TRUE(start.ok());
  EXPECT_EQ(start->authorization_url, "https://login.example/x");
  EXPECT_TRUE(MicrosoftStartResponse::from_json(R"(["https://login.example/y"])").ok());
  EXPECT_FALSE(MicrosoftStartResponse::from_json("{}").ok());
  // A repeated key makes the document invalid.
  EXPECT_FALSE(
      MicrosoftStartResponse::from_json(R"({"authorization_url":"a","authorization_url":"b"})")
          .ok());
}

TEST(SignInRecords, ExchangeSecretIsTwoVersionFourUuidsInSixtyFourLowerHexDigits) {
  const std::string a = api::new_exchange_secret().value();
  EXPECT_EQ(a.size(), 64U);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  for (size_t half : {0U, 32U}) {
    // Offset 12 of each 32-digit half is the UUID version digit and offset 16 the variant digit,
    // so each half is a hyphenless version 4 UUID.
    EXPECT_EQ(a[half + 12], '4') << a;                                                    // version
    EXPECT_NE(std::string_view("89ab").find(a[half + 16]), std::string_view::npos) << a;  // variant
  }
  // Two calls must not give the same secret.
  EXPECT_NE(a, api::new_exchange_secret().value());
}

}  // namespace
}  // namespace tlw
