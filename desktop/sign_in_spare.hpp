#pragma once

// The sign-in's spare (platform/token_spare.hpp) beside the journal
// (journal.hpp): wherever the journal keeps the tracked time of a run on a
// full disk, the spare keeps a renewal of the sign-in in the same run, so
// the next start is still signed in to send that time. So the spare is
// made with the journal, before it: its 8 KiB are half the smallest
// journal, and it needs no room of its own beyond them.

#include <filesystem>

namespace tlw::sign_in_spare {

// Makes the spare in `dir` when it is missing: the journal's making calls
// it first, each time it makes or opens the journal's file.
void make(const std::filesystem::path& dir);

// Whether the disk of `dir` has room for the spare (unless it is there)
// and the smallest journal beside it; where statvfs cannot tell, the two
// are tried. Start-up makes both or neither before the database opens.
bool room_with_journal(const std::filesystem::path& dir);

// Removes the spare when it keeps no sign-in: start-up gives its room
// back, with the journal's, to a database that could not open without it.
void give_back(const std::filesystem::path& dir);

}  // namespace tlw::sign_in_spare
