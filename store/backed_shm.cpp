#include "store/backed_shm.hpp"

#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tlw::store {
namespace {

sqlite3_vfs* g_base = nullptr;

// A main database file: ours in front, the default VFS's right behind it.
struct File {
  sqlite3_file base;
  sqlite3_file* real;
};

constexpr int kFileHead = static_cast<int>((sizeof(File) + 7) & ~size_t{7});

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

// Gives every page of a region its blocks, as a write to each page would,
// but where that write would have been a SIGBUS the kernel answers EFAULT.
// On a file the default VFS has just grown that is a full disk or quota (a
// failing disk would say the same, and is then told as full). The contents
// stay as they are, also while another connection is using them.
int back_region(volatile void* region, int size) {
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(region) & ~(page - 1);
  const auto end = reinterpret_cast<uintptr_t>(region) + static_cast<uintptr_t>(size);
  int rc;
  do {
    rc = ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
  } while (rc != 0 && (errno == EINTR || errno == EAGAIN));
  if (rc == 0) return SQLITE_OK;
  switch (errno) {
    case EFAULT: return SQLITE_FULL;
    // A kernel older than 5.14 cannot do it: the region is the default
    // VFS's as it was.
    case EINVAL: return SQLITE_OK;
    default: return SQLITE_IOERR_SHMMAP;
  }
}

int shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** pp) {
  const int rc = real(f)->pMethods->xShmMap(real(f), region, size, extend, pp);
  if (rc != SQLITE_OK || *pp == nullptr) return rc;
  const int backed = back_region(*pp, size);
  // SQLite keeps what it is given even with an error: it must not get a
  // pointer into the holes. The default VFS keeps the region mapped, and
  // the next map tries again.
  if (backed != SQLITE_OK) *pp = nullptr;
  return backed;
}

int close_file(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int read_at(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
  return real(f)->pMethods->xRead(real(f), buf, n, at);
}
int write_at(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
  return real(f)->pMethods->xWrite(real(f), buf, n, at);
}
int truncate_file(sqlite3_file* f, sqlite3_int64 size) {
  return real(f)->pMethods->xTruncate(real(f), size);
}
int sync_file(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
int file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real(f)->pMethods->xFileSize(real(f), size);
}
int lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int check_reserved_lock(sqlite3_file* f, int* out) {
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int file_control(sqlite3_file* f, int op, void* arg) {
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int device_characteristics(sqlite3_file* f) {
  return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int shm_unmap(sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); }
int fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** pp) {
  return real(f)->pMethods->xFetch(real(f), at, n, pp);
}
int unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  return real(f)->pMethods->xUnfetch(real(f), at, p);
}

const sqlite3_io_methods kMethods = {
    3,
    close_file,
    read_at,
    write_at,
    truncate_file,
    sync_file,
    file_size,
    lock,
    unlock,
    check_reserved_lock,
    file_control,
    sector_size,
    device_characteristics,
    shm_map,
    shm_lock,
    shm_barrier,
    shm_unmap,
    fetch,
    unfetch,
};

int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  // Only a main database has an index; every other file is the default
  // VFS's own object in our (larger) space.
  if ((flags & SQLITE_OPEN_MAIN_DB) == 0) return g_base->xOpen(g_base, name, f, flags, out_flags);
  auto* file = reinterpret_cast<File*>(f);
  file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kFileHead);
  const int rc = g_base->xOpen(g_base, name, file->real, flags, out_flags);
  // The default VFS's methods, all of them, or it failed (and then the
  // file is not to be closed).
  const sqlite3_io_methods* methods = file->real->pMethods;
  file->base.pMethods = methods != nullptr && methods->iVersion >= 3 ? &kMethods : nullptr;
  if (methods != nullptr && file->base.pMethods == nullptr) {
    methods->xClose(file->real);
    return SQLITE_CANTOPEN;
  }
  return rc;
}

sqlite3_vfs* registered() {
  sqlite3_vfs* base = sqlite3_vfs_find("unix");
  if (base == nullptr) return nullptr;
  g_base = base;
  static sqlite3_vfs vfs = *base;
  vfs.pNext = nullptr;
  vfs.zName = "tallyweave-unix";
  vfs.szOsFile = kFileHead + base->szOsFile;
  vfs.xOpen = open_file;
  // The other functions are the default VFS's, called with this one, whose
  // fields they may read (pAppData, mxPathname) are copies of its own.
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
  return &vfs;
}

}  // namespace

const char* backed_shm_vfs() {
  static sqlite3_vfs* vfs = registered();
  return vfs != nullptr ? vfs->zName : nullptr;
}

}  // namespace tlw::store
