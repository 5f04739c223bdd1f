#pragma once

// Records of a file the agent writes in place (its full-disk journal, the
// token store's spare): each says which writing of the file it belongs to,
// and a record a kill or a power cut cut short fails its check instead of
// reading back as something else.
//
// A record: 4 bytes of magic (the file's kind), the payload's length (4
// bytes), the generation (8 bytes, never 0), the CRC-32 of generation,
// length and payload (4 bytes), 4 zero bytes, then the payload; integers
// little-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tlw::files {

using RecordMagic = std::array<char, 4>;
inline constexpr size_t kRecordHeaderBytes = 24;

std::string encode_record(const RecordMagic& magic, uint64_t generation, std::string_view payload);

struct DecodedRecord {
  size_t bytes = 0;  // header and payload
  uint64_t generation = 0;
  std::string_view payload;  // into the bytes read
};

// The record that begins at `at` of `bytes`, when one of this magic does
// and passes its check.
std::optional<DecodedRecord> decode_record(const RecordMagic& magic, std::string_view bytes,
                                           size_t at = 0);

// Writes all of `data` at offset `at` of `fd`, going on after interrupted
// or partial writes. False on an error, with errno telling which.
bool write_all_at(int fd, std::string_view data, uint64_t at);

}  // namespace tlw::files
