#pragma once

// The journal of sessions whose records wait in memory while the disk is
// full.
//
// While the disk refuses records (or the crash-recovery marks), what waits
// in memory is noted here about every half minute, and goes to the service
// from memory once noted while the service answers (delivery.hpp); a
// leaving (the desktop session's end, a quit, a sign-out) notes what it
// sends the same way. A note of a session holds its end (or, for a session
// still open, where its open segment begins and how far its time
// reached), its start when the store never got its row, and its time logs
// the service has not answered yet (each goes alone under an id made from
// its session and its start: the same request whoever sends it). The
// next start makes those rows again, closes a session left open from the
// noted segment, no earlier than its time reached, and so keeps the
// session's end and time even when the service got none of it (the
// process killed, or ended with the disk still full), while nothing of
// what the service got goes again in another form. A session the journal
// cannot note keeps back what the next start would make otherwise.
//
// It holds what the next start needs and nothing else. A later note of a
// session keeps the first end and start noted (the service may have
// them), takes the latest open segment and replaces the time logs: a
// delivery notes every time log of the session the service has not
// answered yet. A session the service has answered whole, and of which
// the store holds no open row, is forgotten (`forget`): the next start
// has nothing to make of it. So however many sessions a full disk sees,
// the journal holds the running one and those the service has yet to
// answer.
//
// Where it lives. A full disk has no room for a new file, and on ext4 not
// even for a new name in a directory, so the journal is one file made while
// the disk has room and only ever written in place: "tallyweave.journal" in
// the data directory, two slots written with zeros (and synced) when the
// file is made, at start or once the disk has room again. A slot is a
// sixteenth of what is free then (the two never take more than an eighth of
// it), in whole 4 KiB pages, between kMinSlotBytes and kMaxSlotBytes; a disk
// without room for two of the smallest gets no journal until it has it. A
// journal made small grows once the disk has room and nothing is noted. A
// file of two equal slots of whole pages from 4 KiB up to kMaxSlotBytes,
// whatever version made it, is used in place at its own size. The
// sign-in's spare (platform/token_spare.hpp) is made first, wherever the
// journal is made: a renewal on the full disk needs it as much.
//
// Each write puts the whole journal, as one checked record
// (base/checked_record.hpp) at the start of a slot, into the slot that
// does not hold the newest, under the next generation, and syncs it; the
// newest slot whose record passes its check is the one read. A write cut
// short (a kill, a crash) fails its check and leaves the other slot as it
// was: whatever it would have noted was never sent, since a note is synced
// before its request goes. Both slots unreadable, and neither of them
// never written, is damage: the file is kept for the administrator under
// another name and a new journal begins. A file that could not be made
// never holds a delivery back: the records go all the same, without a
// journal. Making it is tried again a minute later at the earliest, and
// not at all while the disk lacks the room: a disk that cannot take it is
// not written to in vain every second. A file of a size no journal has
// (its making or growing cut short) holds nothing a note needs: it is
// made anew, unless it holds notes after all (somebody else's doing),
// which are then taken and the file kept aside.
//
// What does not fit is cut, not refused whole. The open sessions' notes
// come first (their start, open segment and how far their time reached),
// then the other sessions' ends and starts in the order they were first
// noted, then their time logs in that order, the earliest of each first:
// a session keeps its time from its start up to where the room ended, with
// no hole the next start would fill with a second count of what went
// ("[Recovery] event=close_note_cut"). Only a note that does not fit even
// without its time logs is not kept; the agent stays correct without it
// (the delivery keeps back what the next start would make otherwise). The
// smallest slot holds the note of an open session many times over.
//
// A note is kept only once it is synced into the file at the journal's
// name: a user may delete it to free room while the agent runs. The file
// is then made anew, with what is noted in memory, at the next tick while
// the disk takes it, or at the next note from the room the deleted file
// gives back.
//
// Applying it. The next start applies the journal before it closes what a
// crash left open, and so does this run once nothing waits in memory any
// more (the disk took the records). Each session in one transaction of its
// own (store::SqliteStore::apply_journal): an ended session gets its end
// and the time logs it lacks; an open one whose stored segment begins
// earlier than the noted one gets that segment and the time logs before
// it, and crash recovery then closes it no earlier than its time reached
// (crash_reached); a row the store lacks is made from the noted start.
// Until a session's notes are applied, the store leaves it out of every
// pass and of crash recovery, so nothing of it goes out in another form
// meanwhile. A session whose notes the store refuses for good (they cannot
// be made into rows) is set aside: its notes are kept in
// "tallyweave.journal.set-aside" for the administrator, logged once, and
// the session is treated as if it had no notes; a failure that may pass
// (the disk) leaves them for the next try. Neither holds back any other
// session.
//
// The stop's comment, idle events, activity and app usage are not
// journaled: they went with the delivery or are lost with the process.
//
// Thread-safe.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "desktop/app_clock.hpp"
#include "store/sqlite_store.hpp"

namespace tlw::journal {

inline constexpr std::string_view kFileName = "tallyweave.journal";
inline constexpr std::string_view kSetAsideFileName = "tallyweave.journal.set-aside";
// A slot's bounds when the file is made: a sixteenth of the free room,
// within them. The smallest holds a session's end and start with some
// twenty of its time logs (a time log's note takes about 350 bytes); of
// a longer session it keeps the earliest that fit. A file found with
// smaller slots (4 KiB at the least) is used as it is.
inline constexpr uint64_t kMaxSlotBytes = uint64_t{1} << 20;
inline constexpr uint64_t kMinSlotBytes = uint64_t{8} << 10;

// Makes the file in `dir` when there is none, before anything else takes
// the room of a nearly full disk (the store's database, at start): its
// slots then take an eighth of the free room. The sign-in's spare
// (sign_in_spare.hpp) goes first, as at every making of the file; where
// the disk lacks the room of both, neither is made. Whether it made one.
bool prepare(const std::filesystem::path& dir);
// Gives the room of a file `prepare` made back (the database could not
// open without it), and the spare's unless it keeps a sign-in: both are
// made later, once there is room.
void unprepare(const std::filesystem::path& dir);

class Journal {
 public:
  // `home`: the store the journal is applied to; its data directory holds
  // the file. `clock`: what paces the tries to make it.
  explicit Journal(store::SqliteStore& home, AppClock clock = {})
      : home_(home),
        clock_(std::move(clock)),
        dir_(home.data_dir()),
        file_(dir_ / std::string(kFileName)) {}
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Opens the file, making it when it is missing or of a size no journal
  // has, and reads what an earlier run noted (the store then leaves those
  // sessions alone until they are applied). A file that cannot be made now
  // is logged and tried again by `replenish`.
  void open();
  // Makes the file when that failed before, or grows one made small while
  // nothing is noted (the tick, once a minute while nothing waits in
  // memory). Costs nothing once it is made at full size.
  void replenish();
  // Makes the file anew, with what is noted in memory, once it is no
  // longer at its name (deleted, moved or replaced while the agent runs):
  // at the next tick, and while that fails a minute after the last try at
  // the earliest. Costs two stat calls while it is there.
  void check();
  // Whether notes can be written.
  bool ready() const;
  // The size of one slot of the file (0 until it is made).
  uint64_t slot_bytes() const;

  // Notes what waits in memory of a session (and what a delivery is about
  // to send of it), merged with what earlier notes of this run said of it
  // (the first end and start, the latest open segment, this note's time
  // logs), and writes the journal; a note that changes nothing is not
  // written again. Where the journal lacks the room, the end and start are
  // kept with the earliest time logs that fit, logged. False, logged, when
  // the file cannot take it at all: what the next start would make
  // otherwise of the session then stays back. `often`: a note made every
  // half minute while the disk is full: said in the log at debug level,
  // and a failure once per session.
  bool note_session(const store::JournalSession& session, bool often = false);

  // Drops the notes of these sessions (the service has answered them whole
  // and the store holds no open row of them): the journal is written
  // without them at once.
  void forget(const std::vector<std::string>& local_ids);

  // Whether the file holds a note of this session: a note that could not
  // be written leaves the earlier one there.
  bool holds(std::string_view local_id) const;

  // How far the time of the sessions an earlier run noted as open reached
  // (store::JournalSession::Segment), as read from the file at `open`,
  // never from this run's own notes: crash recovery closes them no
  // earlier.
  std::map<std::string, UtcTime, std::less<>> crash_reached() const;

  // Nothing noted, and nothing the file says that is no longer so.
  bool empty() const;

  // Applies the notes to the home store, each session on its own, and
  // forgets those applied or set aside. Not tried on a file system without
  // a free block. True when nothing is left to apply.
  bool apply();

 private:
  struct Entry {
    store::JournalSession note;
    uint64_t order = 0;  // when it was first noted: earlier ones keep their room
    // Its text in the file: all but its time logs, open at their list, and
    // each time log's, so that a write cuts it at any time log cheaply.
    std::string head;
    std::vector<std::string> parts;
  };

  // How a making went, and whether it wrote anything at all (it is not
  // tried while the disk lacks the room).
  struct Making {
    std::error_code error;
    bool tried = true;
  };

  bool in_place_locked() const;
  void lose_locked();
  // `paced`: not before a minute has passed since a making that failed.
  bool make_now_locked(bool paced);
  Making make_locked();
  void grow_locked();
  void read_locked();
  // Moves the file at the journal's name aside for the administrator and
  // opens a new one there; false, said, when it cannot be moved.
  bool keep_aside_locked(std::string_view why);
  void take_locked(std::string_view payload, bool legacy);
  // Writes the whole journal into the other slot; what it kept of each
  // session in `kept_`.
  bool write_locked();
  void set_aside_locked(std::string_view what, std::string_view error, std::string_view local_id);
  void publish_locked();

  store::SqliteStore& home_;
  AppClock clock_;
  std::filesystem::path dir_;
  // The journal's name, looked at every tick.
  std::filesystem::path file_;
  mutable std::mutex m_;
  int fd_ = -1;
  bool made_ = false;    // both slots exist on the disk
  bool remake_ = false;  // the file's size is no journal's: made anew
  // The file at the name, of a size no journal has, holds notes: kept
  // aside, never cut, once a new one can be made.
  bool held_ = false;
  uint64_t slot_bytes_ = 0;
  bool unavailable_logged_ = false;
  bool damaged_logged_ = false;
  bool lost_ = false;  // the file went while the agent ran
  // The slot of a file deleted while the agent ran, whose room came back.
  uint64_t lost_slot_bytes_ = 0;
  // When a making last failed: the next is tried a minute later.
  std::optional<MonoInstant> failed_at_;
  int live_ = -1;            // the slot that holds the newest; -1: none
  uint64_t generation_ = 0;  // the newest generation either slot holds
  bool dirty_ = false;       // the file still says what memory no longer does
  uint64_t next_order_ = 0;
  std::map<std::string, Entry, std::less<>> sessions_;
  // What the file holds of each session: how many of its time logs.
  std::map<std::string, size_t, std::less<>> kept_;
  // Sessions applied whose notes the file still holds (it could not be
  // written anew yet): left out as the noted ones are.
  std::vector<std::string> lingering_;
  // What crash_reached answers: read from the file, never from this run's
  // own notes.
  std::map<std::string, UtcTime, std::less<>> reached_;
  // Sessions whose cut was said, with the time logs kept then.
  std::map<std::string, size_t, std::less<>> cut_logged_;
  // Sessions whose frequent note failed, said once.
  std::vector<std::string> failed_logged_;
  // Sessions whose failure to apply was logged in this run.
  std::vector<std::string> not_applied_logged_;
};

// The journal's text of a session's notes and back (a record's payload).
std::string to_text(const store::JournalSession& session);
std::optional<store::JournalSession> session_from_text(std::string_view text);

}  // namespace tlw::journal
