/*
 * Makes, checks room for and removes the sign-in's spare file in a directory; each function finds
 * the file through path_in and works through platform::TokenSpare or lstat.
 */
#include "desktop/sign_in_spare.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "desktop/journal.hpp"
#include "platform/token_spare.hpp"
#include "store/error.hpp"

namespace tlw::sign_in_spare {
namespace {

std::filesystem::path path_in(const std::filesystem::path& dir) {
  return dir / std::string(platform::TokenSpare::kFileName);
}

}  // namespace

void make(const std::filesystem::path& dir) { (void)platform::TokenSpare(path_in(dir)).make(); }

bool room_with_journal(const std::filesystem::path& dir) {
  const auto free = store::free_room(dir);
  struct stat st {};
  // A spare already there needs no room; a missing one adds kFileBytes to twice the smallest
  // journal slot.
  const uint64_t spare =
      ::lstat(path_in(dir).c_str(), &st) == 0 ? 0 : platform::TokenSpare::kFileBytes;
  return !free || *free >= spare + 2 * journal::kMinSlotBytes;
}

void give_back(const std::filesystem::path& dir) {
  const auto spare = path_in(dir);
  struct stat st {};
  if (::lstat(spare.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // Unlinked only when the read succeeds and finds no sign-in.
  if (auto kept = platform::TokenSpare(spare).read(); kept && !kept->has_value())
    (void)::unlink(spare.c_str());
}

}  // namespace tlw::sign_in_spare
