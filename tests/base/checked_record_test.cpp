#include "base/checked_record.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tlw {
namespace {

constexpr files::RecordMagic kMagic = {'T', 'E', 'S', '1'};

// A record written and read back, and every way a cut-short or foreign
// write shows: a record that does not read back whole never reads as
// another one.
TEST(CheckedRecord, ReadsBackWhatWasWrittenAndNothingDamaged) {
  const std::string payload = R"({"note":"é"})";
  const std::string rec = files::encode_record(kMagic, 7, payload);
  ASSERT_EQ(rec.size(), files::kRecordHeaderBytes + payload.size());
  // After other bytes, with more behind it.
  const std::string bytes = "xyz" + rec + std::string(5, '\0');
  const auto read = files::decode_record(kMagic, bytes, 3);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bytes, rec.size());
  EXPECT_EQ(read->generation, 7u);
  EXPECT_EQ(read->payload, payload);

  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string flipped = rec;
  flipped.back() ^= 0x20;
  std::string other_generation = rec;
  other_generation[8] = 8;
  const std::vector<Case> cases = {
      {"cut short in its payload", rec.substr(0, rec.size() - 1)},
      {"cut short in its header", rec.substr(0, 10)},
      {"a byte of its payload changed", flipped},
      {"another generation in its header", other_generation},
      {"another file's magic", files::encode_record({'T', 'W', 'J', '1'}, 7, payload)},
      {"generation zero", files::encode_record(kMagic, 0, payload)},
      {"zeros", std::string(64, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(files::decode_record(kMagic, c.bytes));
  }
  EXPECT_FALSE(files::decode_record(kMagic, rec, rec.size() + 1)) << "beyond the bytes";
}

}  // namespace
}  // namespace tlw
