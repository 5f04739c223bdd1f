#pragma once

// SQLite's default Unix VFS grows a database's "-shm" index by writing one
// byte at the end of each 4 KiB page and then writes the rest through a
// shared mapping. On a file system with blocks smaller than a page (ext4
// under 512 MB gets 1 KiB blocks from Debian's mke2fs) the rest of each
// page is a hole; when the disk is full the kernel has no block for it and
// the write through the mapping is a SIGBUS instead of an error.
//
// This VFS is the default one with a single change: before SQLite gets a
// region of the index, every page of it is given its blocks (the kernel
// faults the pages in for writing). Where there is no room for them, the
// map fails with SQLITE_FULL, a full disk like any other, and SQLite never
// writes into the hole. Everything else, the locks and the files' names
// included, is the default VFS's, so connections through it and through
// the default VFS (another process, the sqlite3 shell) share a database
// as before.

namespace tlw::store {

// The name to open a database with (registered on first use; never the
// process's default VFS).
const char* backed_shm_vfs();

}  // namespace tlw::store
