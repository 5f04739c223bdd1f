/*
 * Encodes and decodes the checked records laid out in the header, and writes a buffer at a file
 * offset. encode_record builds the header and payload. decode_record accepts a record only when
 * the magic, the bounds, a non-zero generation and the checksum all agree. Both sides share
 * checksum(), so any change to its input makes records already on disk unreadable.
 */
#include "base/checked_record.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tlw::files {
namespace {

uint32_t crc32(uint32_t crc, std::string_view bytes) {
  // The table is built once, on the first call, and function-local static rules make that first
  // build thread-safe.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Inverting before and after lets a result be passed back as `crc` to continue over more bytes,
  // as checksum does with head and then payload.
  crc = ~crc;
  for (const char b : bytes) crc = table[(crc ^ static_cast<unsigned char>(b)) & 0xff] ^ (crc >> 8);
  return ~crc;
}

void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

uint64_t get_le(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

uint32_t checksum(uint64_t generation, std::string_view payload) {
  // The checked bytes are the generation and then the length, the reverse of their header order,
  // followed by the payload.
  std::string head;
  put_le(head, generation, 8);
  put_le(head, payload.size(), 4);
  return crc32(crc32(0, head), payload);
}

}  // namespace

// For a 3-byte payload and generation 1 the result is 27 bytes: the 24-byte header and then the
// payload.
std::string encode_record(const RecordMagic& magic, uint64_t generation, std::string_view payload) {
  std::string out(magic.begin(), magic.end());
  put_le(out, payload.size(), 4);
  put_le(out, generation, 8);
  put_le(out, checksum(generation, payload), 4);
  put_le(out, 0, 4);
  out += payload;
  return out;
}

std::optional<DecodedRecord> decode_record(const RecordMagic& magic, std::string_view bytes,
                                           size_t at) {
  if (at > bytes.size() || bytes.size() - at < kRecordHeaderBytes) return std::nullopt;
  const char* h = bytes.data() + at;
  if (!std::equal(magic.begin(), magic.end(), h)) return std::nullopt;
  const uint64_t size = get_le(h + 4, 4);
  const uint64_t generation = get_le(h + 8, 8);
  // Comparing against the bytes left, instead of adding to `at`, keeps a huge length from
  // overflowing the sum; checking `at` first kept that subtraction from wrapping.
  if (size > bytes.size() - at - kRecordHeaderBytes || generation == 0) return std::nullopt;
  const std::string_view payload(h + kRecordHeaderBytes, size);
  if (get_le(h + 16, 4) != checksum(generation, payload)) return std::nullopt;
  return DecodedRecord{kRecordHeaderBytes + size, generation, payload};
}

bool write_all_at(int fd, std::string_view data, uint64_t at) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace tlw::files
