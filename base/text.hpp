#pragma once

// Unicode text helpers. Every function takes and returns UTF-8; counts and
// cuts are in Unicode scalar values and never split one.

#include <cstddef>
#include <string>
#include <string_view>

namespace tlw::text {

// Valid UTF-8 of any bytes: each invalid sequence becomes U+FFFD, as the
// WHATWG decoder does.
std::string decode_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Whether a code point has the Unicode White_Space property.
bool is_white_space(char32_t c);
// Removes White_Space characters at both ends.
std::string_view trim(std::string_view s);

// Number of scalar values.
size_t char_count(std::string_view s);
// The first n scalar values of s.
std::string_view cut_chars(std::string_view s, size_t n);

// Full Unicode lower-casing (language-neutral, with context such as the
// final sigma), as ICU does it.
std::string to_lower(std::string_view s);
// Lower-cases A-Z only.
std::string ascii_lower(std::string_view s);

// Whether escape_controls would change s.
bool needs_escape(std::string_view s);
// Appends s to out with every control character escaped, for showing a value
// that came from outside on one line: a line break in it can then not start
// a line of its own (a forged log line, say). Some readers break lines at
// more than C0, so escaped are: U+0000 to U+001F and U+007F to U+009F (NEL
// and the 8-bit CSI among them) as "\n", "\r", "\t" or "\xNN", and the line
// and paragraph separators as "\u2028" and "\u2029" (the code point in
// lower-case hex). Each byte that is not part of valid UTF-8 goes out as
// "\xNN" too: a reader that decodes the text as Latin-1 would otherwise take
// a lone 0x85 for a line break. Every other character is kept as it is, so
// the result is valid UTF-8.
void append_escaped(std::string& out, std::string_view s);
std::string escape_controls(std::string_view s);

// Decodes one scalar value at s[pos] and advances pos past it. An ill-formed
// sequence reads as U+FFFD; pos never moves beyond s.size().
char32_t next_char(std::string_view s, size_t& pos);

}  // namespace tlw::text
