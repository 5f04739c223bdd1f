#pragma once

// Where the token store keeps a pair that its own storage refused.
//
// A refresh retires the refresh token it used: once the service has
// answered, only the new pair signs the user in. When the disk is full the
// token file cannot be written anew (a new file and a rename need room),
// and a keyring kept in the home directory usually sits on the same disk,
// so the new pair would live in memory only, and the next start would
// refresh with a retired token and lose the sign-in. A full disk has no
// room for a new file, nor, on ext4, for a new name in a directory; so the
// spare is one file made while the disk has room and only ever written in
// place: "auth.spare" beside "auth.json", mode 0600, kFileBytes of zeros
// (written and synced when it is made, so that writing into it later
// allocates nothing).
//
// It has two slots of kSlotBytes. A slot holds one record
// (base/checked_record.hpp) of magic "TWS1", its payload the pair's
// compact JSON (the token file's eight keys), then zeros to the slot's
// end. A pair goes into the
// slot that does not hold the newest record, under the next generation,
// and is synced; only then is the other slot written with zeros. A write
// cut short (a kill, a crash) therefore never tears the only copy, and at
// rest the file holds one pair at most. The newest slot whose record
// passes its check is the one read; a slot that fails it is ignored.
// Cleared, both slots are zeros.
//
// The token store makes the file, and so does every making of the journal
// (desktop/sign_in_spare.hpp), just before it: its 8 KiB are half the
// smallest journal. Each use holds an exclusive lock on the open file (a
// shared one to read), so a making on one thread never writes zeros over
// a pair kept on another. One agent at a time uses a data directory.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/checked_record.hpp"
#include "base/result.hpp"
#include "net/token_pair.hpp"

namespace tlw::platform {

class TokenSpare {
 public:
  static constexpr std::string_view kFileName = "auth.spare";
  static constexpr uint64_t kSlotBytes = 4096;
  static constexpr uint64_t kFileBytes = 2 * kSlotBytes;
  static constexpr uint64_t kHeaderBytes = files::kRecordHeaderBytes;
  // The largest payload a slot takes.
  static constexpr uint64_t kPayloadBytes = kSlotBytes - kHeaderBytes;

  explicit TokenSpare(std::filesystem::path file) : file_(std::move(file)) {}

  const std::filesystem::path& path() const { return file_; }

  // Makes the file (zeros, synced, 0600) when it is missing or of another
  // size; a file found with a looser mode is made private. Whether the file
  // is ready to take a pair. A making that fails leaves nothing behind, and
  // is not tried while the disk lacks the file's own room.
  bool make();

  // The pair the newest sound slot holds; none when the file is missing,
  // cleared, or of another size. An error when the file is there but
  // cannot be read.
  Result<std::optional<TokenPair>, std::string> read();

  enum class Kept { Written, NoFile, TooLarge, Failed };
  // Writes `pair` into the file in place and syncs it. `error` tells why
  // when Failed (an errno text, never a token).
  Kept keep(const TokenPair& pair, std::string& error);

  // Writes both slots with zeros and syncs them, when the file may hold a
  // pair. True when it holds none afterwards (also when there is no file).
  bool clear(std::string& error);

  // Whether the file may hold a pair: false only once this object has read,
  // cleared or failed to find it.
  bool may_hold() const { return may_hold_; }

 private:
  struct Newest {
    int slot = -1;  // -1: no sound slot
    uint64_t generation = 0;
    std::optional<TokenPair> pair;
  };
  // The file's slots as they are; none when it cannot be read.
  std::optional<Newest> scan(int fd, std::string& error) const;

  std::filesystem::path file_;
  bool may_hold_ = true;
};

}  // namespace tlw::platform
