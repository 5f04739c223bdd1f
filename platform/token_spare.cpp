#include "platform/token_spare.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/checked_record.hpp"
#include "base/json.hpp"

namespace tlw::platform {
namespace {

constexpr files::RecordMagic kMagic = {'T', 'W', 'S', '1'};
// Never through a link at the name, and never waiting on a pipe put there.
constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;

std::string errno_text(int e) { return std::strerror(e); }

// Closes the descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Whether `fd` is the spare as it is made: a regular file of its size, at
// its name (not one a failed making removed while this waited for it).
bool in_shape(int fd, struct stat& st) {
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 0 &&
         static_cast<uint64_t>(st.st_size) == TokenSpare::kFileBytes;
}

// Waits for the file's lock. A file system without locks goes on without
// one, as with a single user of the file.
void lock(int fd, int how) {
  while (::flock(fd, how) != 0 && errno == EINTR) {
  }
}

bool room_to_make(const std::filesystem::path& dir) {
  struct statvfs vfs {};
  // Where the file system cannot tell, making is tried: it cleans up after
  // itself when the room is not there.
  if (::statvfs(dir.c_str(), &vfs) != 0) return true;
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize >= TokenSpare::kFileBytes;
}

}  // namespace

bool TokenSpare::make() {
  const std::filesystem::path dir = file_.has_parent_path() ? file_.parent_path() : ".";
  int opened = ::open(file_.c_str(), O_RDWR | kOpenFlags);
  // Something else at the name (a directory, a link) is not the spare's:
  // left alone.
  if (opened < 0 && errno != ENOENT) return false;
  if (opened < 0) {
    if (!room_to_make(dir)) return false;
    // Without O_EXCL: a making on another thread may have made it since.
    opened = ::open(file_.c_str(), O_RDWR | O_CREAT | kOpenFlags, 0600);
  }
  const Fd fd(opened);
  if (!fd.ok()) return false;
  lock(fd.get(), LOCK_EX);
  struct stat st {};
  if (in_shape(fd.get(), st)) {
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return false;
    return true;
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink == 0) return false;
  // New, or of another size (its making was cut short: zeros only, since
  // nothing is written into a file not in shape).
  const std::string zeros(kFileBytes, '\0');
  // Blocks written, not merely reserved: writing into them later needs no
  // allocation of any kind, which a full disk would refuse.
  const bool made = ::fchmod(fd.get(), 0600) == 0 && files::write_all_at(fd.get(), zeros, 0) &&
                    ::ftruncate(fd.get(), static_cast<off_t>(kFileBytes)) == 0 &&
                    ::fsync(fd.get()) == 0;
  if (!made) {
    // Under the lock: whoever waits for it finds the file gone.
    ::unlink(file_.c_str());
    return false;
  }
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  may_hold_ = false;
  return true;
}

std::optional<TokenSpare::Newest> TokenSpare::scan(int fd, std::string& error) const {
  std::string bytes(kFileBytes, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno_text(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  Newest out;
  for (int slot = 0; slot < 2; ++slot) {
    const std::string_view in_slot =
        std::string_view(bytes).substr(static_cast<size_t>(slot) * kSlotBytes, kSlotBytes);
    const auto record = files::decode_record(kMagic, in_slot);
    if (!record || record->generation <= out.generation) continue;
    auto pair = TokenPair::from_json(record->payload);
    if (!pair) continue;
    out.slot = slot;
    out.generation = record->generation;
    out.pair = std::move(pair).value();
  }
  return out;
}

Result<std::optional<TokenPair>, std::string> TokenSpare::read() {
  const Fd fd(::open(file_.c_str(), O_RDONLY | kOpenFlags));
  if (!fd.ok()) {
    // A link at the name was never written through.
    if (errno == ENOENT || errno == ELOOP) {
      may_hold_ = false;
      return std::optional<TokenPair>();
    }
    return err(errno_text(errno));
  }
  lock(fd.get(), LOCK_SH);
  struct stat st {};
  if (!in_shape(fd.get(), st)) {
    may_hold_ = false;
    return std::optional<TokenPair>();
  }
  std::string error;
  auto newest = scan(fd.get(), error);
  if (!newest) return err(std::move(error));
  may_hold_ = newest->pair.has_value();
  return std::move(newest->pair);
}

TokenSpare::Kept TokenSpare::keep(const TokenPair& pair, std::string& error) {
  const std::string payload = json::compact(pair.to_json());
  if (payload.size() > kPayloadBytes) return Kept::TooLarge;
  const Fd fd(::open(file_.c_str(), O_RDWR | kOpenFlags));
  if (!fd.ok()) return Kept::NoFile;
  lock(fd.get(), LOCK_EX);
  struct stat st {};
  if (!in_shape(fd.get(), st)) return Kept::NoFile;
  auto newest = scan(fd.get(), error);
  if (!newest) return Kept::Failed;
  const int target = newest->slot == 0 ? 1 : 0;
  const uint64_t generation = newest->generation + 1;
  std::string slot = files::encode_record(kMagic, generation, payload);
  slot.resize(kSlotBytes, '\0');
  may_hold_ = true;
  if (!files::write_all_at(fd.get(), slot, static_cast<uint64_t>(target) * kSlotBytes) ||
      ::fdatasync(fd.get()) != 0) {
    error = errno_text(errno);
    return Kept::Failed;
  }
  // The older pair goes only once the new one is synced. Should this fail,
  // the newer generation is still the one read.
  const std::string zeros(kSlotBytes, '\0');
  if (files::write_all_at(fd.get(), zeros, static_cast<uint64_t>(1 - target) * kSlotBytes)) {
    (void)::fdatasync(fd.get());
  }
  return Kept::Written;
}

bool TokenSpare::clear(std::string& error) {
  if (!may_hold_) return true;
  const Fd fd(::open(file_.c_str(), O_RDWR | kOpenFlags));
  if (!fd.ok()) {
    if (errno == ENOENT || errno == ELOOP) {
      may_hold_ = false;
      return true;
    }
    error = errno_text(errno);
    return false;
  }
  lock(fd.get(), LOCK_EX);
  struct stat st {};
  // A file not in shape reads as no pair.
  if (!in_shape(fd.get(), st)) {
    may_hold_ = false;
    return true;
  }
  const std::string zeros(kFileBytes, '\0');
  if (!files::write_all_at(fd.get(), zeros, 0) || ::fdatasync(fd.get()) != 0) {
    error = errno_text(errno);
    return false;
  }
  may_hold_ = false;
  return true;
}

}  // namespace tlw::platform
