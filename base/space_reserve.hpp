#pragma once

// Room on a disk kept back for a program's own last writes.
//
// When the disk fills up, everything that writes there fails alike, the
// program's most important writes included. A file of allocated blocks is
// room the program can give back to itself: it truncates the file a piece
// at a time, writes what must be written into the room that frees, and
// makes the file again once the disk has space.
//
// Its size: up to `target`, and never more than an eighth of what is free
// on the file system together with what the file already holds, so that it
// takes little of a small or nearly full disk (where a program keeps other
// files of its own as well) and, made again and again, never grows into
// the space the file system has left. It never gives anything back on its
// own: it shrinks only through give_back.
//
// The descriptor stays open from the first make: giving room back needs no
// lookup in a directory, and a file deleted meanwhile still holds (and
// gives back) its blocks.
//
//   files::SpaceReserve reserve;
//   reserve.open(dir / "app.reserve", 32 << 20);   // made as far as there is room
//   ...
//   while (write_fails_for_space() && reserve.give_back(1 << 20) > 0) {}
//   ...
//   reserve.replenish();                           // later, once there is space again
//
// Thread-safe.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace tlw::files {

class SpaceReserve {
 public:
  // Holds nothing until opened.
  SpaceReserve() = default;
  SpaceReserve(const SpaceReserve&) = delete;
  SpaceReserve& operator=(const SpaceReserve&) = delete;
  // Closes the file; its blocks stay allocated for the next run.
  ~SpaceReserve();

  // Opens (or creates, mode 0600; a symbolic link is refused) the file at
  // `path` and makes it as large as it may be now (replenish). A file of an
  // earlier run is taken over as it is, cut back to `target` when larger.
  // A file that cannot be opened now (no inode left, too many open files)
  // is tried again by every replenish.
  std::error_code open(const std::filesystem::path& path, uint64_t target);

  // Grows the file towards its target with blocks the file system
  // allocates now, as far as the eighth rule allows (opening it first when
  // that failed before). Bytes held after. Costs no system call while the
  // file is full size.
  uint64_t replenish();

  // Frees up to `bytes` from the end of the file for other writes: what was
  // freed, 0 once nothing is left.
  uint64_t give_back(uint64_t bytes);

  uint64_t held() const;
  // Whether room was given back and not made again yet.
  bool spent() const;

 private:
  uint64_t replenish_locked();
  std::error_code open_locked();

  mutable std::mutex m_;
  std::filesystem::path path_;
  int fd_ = -1;
  uint64_t target_ = 0;
  uint64_t held_ = 0;
  bool spent_ = false;
};

}  // namespace tlw::files
