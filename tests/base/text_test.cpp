#include "base/text.hpp"

#include <gtest/gtest.h>

namespace tlw {
namespace {

TEST(Text, LossyDecodingReplacesEachMaximalSubpart) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // A truncated three-byte sequence is one replacement, not two.
      {"a\xE2\x82" "b", "a\xEF\xBF\xBD" "b"},
      // Overlong and surrogate encodings are refused byte by byte.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"end\xF0\x9F\x98", "end\xEF\xBF\xBD"},
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(text::decode_lossy(in), want);
    EXPECT_EQ(text::is_valid_utf8(in), in == want);
  }
}

TEST(Text, ControlCharactersAreEscapedAndNothingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text: \"quoted\" \\ caf\xC3\xA9", "plain text: \"quoted\" \\ caf\xC3\xA9"},
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {std::string("nul\0\x1b[31m\x7f\x1f", 11), "nul\\x00\\x1b[31m\\x7f\\x1f"},
      // C1 as one character each, by its code point: NEL, the 8-bit CSI and
      // both ends of the range.
      {"a\xC2\x85"
       "b\xC2\x9B"
       "31m\xC2\x80\xC2\x9F",
       "a\\x85b\\x9b31m\\x80\\x9f"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       "a\\u2028b\\u2029"},
      // Their neighbours are text: no-break space, U+2027, U+202A.
      {"\xC2\xA0\xE2\x80\xA7\xE2\x80\xAA", "\xC2\xA0\xE2\x80\xA7\xE2\x80\xAA"},
      // Bytes that are not valid UTF-8 show one by one, a lone 0x85 or 0x9B
      // too (a Latin-1 reader's NEL and CSI); a well-formed control right
      // after them is still found.
      {"\x85 \xC2\xC2\x85 \xE2\x80\n \xE2\x80\xC2\x85",
       "\\x85 \\xc2\\x85 \\xe2\\x80\\n \\xe2\\x80\\x85"},
      {"a\x9B" "31mb\xFF", "a\\x9b31mb\\xff"},
      // Overlong and surrogate encodings, a code point beyond U+10FFFF, and a
      // sequence cut short at the end.
      {"\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80" "end\xF0\x9F\x98",
       "\\xc0\\xaf\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80end\\xf0\\x9f\\x98"},
      // The replacement character itself is text.
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    const std::string shown = text::escape_controls(in);
    EXPECT_EQ(shown, want) << want;
    EXPECT_TRUE(text::is_valid_utf8(shown)) << want;
    EXPECT_EQ(text::needs_escape(in), shown != in) << want;
  }
}

TEST(Text, TrimsByTheWhiteSpaceProperty) {
  const std::pair<std::string, std::string> cases[] = {
      {"  word  ", "word"},
      {"\t\n\r word \x0B\x0C", "word"},
      // No-break space, ideographic space, line separator, next line.
      {"\xC2\xA0" "a b" "\xE3\x80\x80", "a b"},
      {"\xE2\x80\xA8" "x" "\xC2\x85", "x"},
      // Zero-width space is not White_Space.
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::trim(in), want) << in;
}

TEST(Text, CutsWholeScalarValues) {
  const std::string mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(text::char_count(mixed), 5U);
  EXPECT_EQ(text::cut_chars(mixed, 0), "");
  EXPECT_EQ(text::cut_chars(mixed, 2), "a\xC3\xA9");
  EXPECT_EQ(text::cut_chars(mixed, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(text::cut_chars(mixed, 5), mixed);
  EXPECT_EQ(text::cut_chars(mixed, 99), mixed);
}

TEST(Text, IllFormedInputNeverThrowsOrOverruns) {
  const std::string cases[] = {"\xE2\x80", " \xE2\x80", "\xE2\x80 ", "a\xFF", "\xF0\x9F\x98",
                               "\xC0\xAF x", "\x80\x80\x80", "x\xED\xA0\x80y"};
  for (const auto& in : cases) {
    const auto trimmed = text::trim(in);
    EXPECT_LE(trimmed.size(), in.size());
    EXPECT_EQ(text::char_count(in), text::char_count(text::decode_lossy(in)) ) << in;
    for (size_t n = 0; n <= in.size() + 1; ++n) EXPECT_LE(text::cut_chars(in, n).size(), in.size());
    EXPECT_NO_THROW(text::to_lower(in));
  }
  EXPECT_EQ(text::trim(" \xE2\x80 "), "\xE2\x80");
  EXPECT_EQ(text::cut_chars("\xE2\x80" "ab", 2), "\xE2\x80" "a");
}

TEST(Text, LowerCasing) {
  EXPECT_EQ(text::to_lower("Alpha BETA"), "alpha beta");
  EXPECT_EQ(text::to_lower("\xC3\x84PFEL"), "\xC3\xA4pfel");                  // Äpfel
  EXPECT_EQ(text::to_lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");  // ΟΔΟΣ -> οδος with final sigma
  EXPECT_EQ(text::to_lower("\xC4\xB0"), "i\xCC\x87");                            // İ -> i + combining dot
  EXPECT_EQ(text::to_lower(""), "");
  EXPECT_EQ(text::ascii_lower("\xC3\x84PFEL Chrome.EXE"), "\xC3\x84pfel chrome.exe");
}

}  // namespace
}  // namespace tlw
