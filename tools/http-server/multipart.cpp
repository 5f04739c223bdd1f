/*
 * Parses a multipart/form-data body against the boundary named in its Content-Type header. The
 * body is walked once. After the opening delimiter, each part's header lines are read up to the
 * blank line, and its name and filename are taken from Content-Disposition. The bytes up to the
 * next CRLF plus delimiter become the part's data. Parsing stops at a closing "--", refuses
 * anything but white space after it, and returns a message instead of parts at the first malformed
 * step.
 */
#include "tools/http-server/multipart.hpp"

#include <algorithm>
#include <cctype>

namespace tlw::httpd {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of `key` among the ";"-separated parameters that follow the
// first token of a header value, unquoted; none when absent.
std::optional<std::string> header_param(std::string_view value, std::string_view key) {
  // Parameters start after the first ";", so the leading token, such as "form-data", is never read
  // as a parameter.
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ";"
    const size_t eq = value.find('=', i);
    // A parameter without "=" ends the search, so no later parameter is examined.
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string name = lower(trim(value.substr(i, eq - i)));
    std::string val;
    size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    if (j < value.size() && value[j] == '"') {
      for (++j; j < value.size() && value[j] != '"'; ++j) {
        // A backslash takes the next character literally, so the quoted "a\"b" yields a"b.
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        val.push_back(value[j]);
      }
      // j is on the closing quote, or at the end if it is missing; the next ";" is searched from
      // there.
      i = value.find(';', j);
    } else {
      i = value.find(';', j);
      val = std::string(trim(value.substr(j, i == std::string_view::npos ? i : i - j)));
    }
    // The stored name is lowercased, so only a lowercase key can match; the first match wins over
    // any duplicates.
    if (name == key) return val;
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<FormPart>, std::string> parse_multipart(std::string_view content_type,
                                                           std::string_view body) {
  const size_t semi = content_type.find(';');
  if (lower(trim(content_type.substr(0, semi))) != "multipart/form-data") {
    return err(std::string("the body is not multipart/form-data"));
  }
  const auto boundary = header_param(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70) {
    return err(std::string("the multipart boundary is missing or invalid"));
  }
  const std::string delimiter = "--" + *boundary;
  // Later delimiters include the preceding CRLF, which is therefore not part of the previous
  // part's data.
  const std::string inner = "\r\n" + delimiter;

  if (body.substr(0, delimiter.size()) != delimiter) {
    return err(std::string("the body does not start with the boundary"));
  }
  size_t pos = delimiter.size();
  std::vector<FormPart> parts;
  for (;;) {
    // With boundary "X", reaching "--X--" means pos sits on the final "--".
    if (body.substr(pos, 2) == "--") {
      // Only white space may follow the closing delimiter.
      for (char c : body.substr(pos + 2)) {
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t') {
          return err(std::string("data after the closing boundary"));
        }
      }
      break;
    }
    if (body.substr(pos, 2) != "\r\n") return err(std::string("a boundary line is malformed"));
    pos += 2;
    const size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return err(std::string("a part has no header end"));
    FormPart part;
    bool disposition = false;
    std::string_view head = body.substr(pos, head_end - pos);
    while (!head.empty()) {
      const size_t eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      // A last line without CRLF empties head, which ends the loop.
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) return err(std::string("a part header is malformed"));
      const std::string name = lower(trim(line.substr(0, colon)));
      const std::string_view value = trim(line.substr(colon + 1));
      if (name == "content-disposition") {
        if (lower(trim(value.substr(0, value.find(';')))) != "form-data") {
          return err(std::string("a part is not form-data"));
        }
        const auto field = header_param(value, "name");
        if (!field || field->empty()) return err(std::string("a part has no name"));
        part.name = *field;
        // A missing filename stays empty, while filename="" gives an empty string.
        part.filename = header_param(value, "filename");
        // A repeated Content-Disposition header overwrites the name and filename taken from the
        // earlier one.
        disposition = true;
      } else if (name == "content-type") {
        part.content_type = std::string(value);
      }
    }
    if (!disposition) return err(std::string("a part has no Content-Disposition"));
    const size_t data_start = head_end + 4;
    // The data ends at the first "\r\n--X" after it, so data containing that sequence is cut
    // there.
    const size_t data_end = body.find(inner, data_start);
    if (data_end == std::string_view::npos) return err(std::string("a part is not terminated"));
    part.data = std::string(body.substr(data_start, data_end - data_start));
    parts.push_back(std::move(part));
    // pos lands just past the delimiter, where the next iteration requires either "--" or CRLF.
    pos = data_end + inner.size();
  }
  return parts;
}

}  // namespace tlw::httpd
