#pragma once

// What the service answered that the outbox store could not record yet.
//
// A pass records every answer in the store: a batch or an item the service
// took is deleted, a refused one dead-lettered, a created session given its
// server id, a stop marked as synchronised. When the store cannot take that
// write (a full disk), the answer must not be lost, or the next pass would
// send the record again, and every pass after it, as fast as the service
// answers. The ledger keeps such answers in memory; the pass goes on as if
// they had been recorded; and every later read of the store leaves out what
// the ledger has settled, so nothing the service took goes to it again in
// this run. A mark is written when the store shows its row again and takes
// the write. Should the agent end before that, the store still holds the
// record and sends it once more under its own request id, which the service
// knows: a repeat, not a second record.
//
// The records that wait in memory because the disk cannot take them may be
// sent from a scratch store of their own (while the disk is full, and at
// the end of a run on it). That pass mirrors every answer into the ledger
// of the store the records will reach later, under the ids they will have
// there (an item, a session; a batch of the scratch store becomes its
// items), so that a record sent that way is never sent again once it is
// written; and its queues' back-off, since it is the same service.
//
//   flusher::Ledger ledger;                       // one per store, shared
//   flusher::LedgerStore recorded(outbox, ledger);
//   run_pass(client, recorded, ...);
//
// Thread-safe; a LedgerStore lives for one pass.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/sync/outbox.hpp"

namespace tlw::flusher {

class Ledger {
 public:
  Ledger() = default;
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // How the service answered an item or a batch: taken, or refused with a
  // reason (the text it is dead-lettered with).
  struct Answer {
    bool taken = true;
    std::string reason;
  };

  void item(std::string id, Answer answer);
  void batch(std::string id, Answer answer);
  void created(std::string local_id, std::string server_id, bool adopted, bool stop_synced);
  void open_attempted(std::string local_id);
  void stop_synced(std::string local_id);
  void stop_refused(std::string local_id, std::string reason);
  void killed(std::string local_id, std::string reason);
  void backoff(std::string queue, Backoff backoff);
  void backoff_recorded(std::string_view queue);

  // Forgets the answers of these items: they came back to the records
  // they were made of, which carry them from now on (a delivery from
  // memory, desktop/delivery.hpp), or those records were given up.
  void forget_items(const std::vector<std::string>& ids);

  // Marks waiting to be written (backoff states not counted).
  size_t size() const;
  // Whether the store refused the last batch a pass tried to store: its
  // records wait on the disk until it has room.
  bool batches_failing() const;

  // Writes every item and session mark into `store` as well (a scratch
  // store that will send records the marks speak of), keeping them here.
  void replay_into(AnyOutboxStore& store) const;

  // Writes every mark into `store` (the one the ledger stands in for),
  // keeping those it refuses; answers how many are left. The end of a run
  // calls it, so that what the service took is not sent again after the
  // next start. A mark of a row the store does not hold is done with.
  size_t write_into(AnyOutboxStore& store);

 private:
  friend class LedgerStore;

  struct Created {
    std::string server_id;
    bool adopted = false;
    bool stop_synced = false;
  };
  struct SessionMarks {
    std::optional<Created> created;
    bool open_attempted = false;
    bool stop_synced = false;
    std::optional<std::string> stop_refused;
    std::optional<std::string> killed;

    bool empty() const {
      return !created && !open_attempted && !stop_synced && !stop_refused && !killed;
    }
  };

  // One item's answer, one session's marks into `store`; whether it took
  // them all.
  static bool write_item(AnyOutboxStore& store, const std::string& id, const Answer& a);
  static bool write_session(AnyOutboxStore& store, const std::string& id,
                            const SessionMarks& marks);

  mutable std::mutex m_;
  std::map<std::string, Answer, std::less<>> items_;
  std::map<std::string, Answer, std::less<>> batches_;
  std::map<std::string, SessionMarks, std::less<>> sessions_;
  std::map<std::string, Backoff, std::less<>> backoff_;
  // Said once per episode: the store refuses the marks; it refuses batches.
  bool failing_ = false;
  bool batches_failing_ = false;
};

// An outbox store seen through a ledger: answers the store cannot record
// are kept in the ledger (and the pass told they were recorded), reads
// leave out and write what the ledger settled, and with a mirror every
// answer and back-off is also marked there.
class LedgerStore final : public AnyOutboxStore {
 public:
  LedgerStore(AnyOutboxStore& inner, Ledger& ledger, Ledger* mirror = nullptr)
      : inner_(inner), ledger_(ledger), mirror_(mirror) {}

  OutboxResult<std::vector<PendingItem>> pending_items(OutboxKind kind, std::string_view user_id,
                                                       int64_t limit) override;
  OutboxResult<std::vector<BatchRow>> inflight_batches(OutboxKind kind,
                                                       std::string_view user_id) override;
  OutboxResult<std::vector<SessionRow>> sessions_to_create(std::string_view user_id) override;
  OutboxResult<std::vector<SessionRow>> sessions_to_stop(std::string_view user_id) override;
  OutboxResult<Backoff> backoff(std::string_view queue) override;
  OutboxResult<std::string> create_batch(OutboxKind kind, std::string_view server_session_id,
                                         std::string_view request_id, std::string_view body,
                                         const std::vector<std::string>& item_ids) override;
  OutboxResult<void> complete_batches(const std::vector<std::string>& batch_ids) override;
  OutboxResult<uint32_t> fail_batch(std::string_view batch_id, std::string_view error,
                                    bool counted) override {
    return inner_.fail_batch(batch_id, error, counted);
  }
  OutboxResult<void> dead_letter_batch(std::string_view batch_id, std::string_view error) override;
  OutboxResult<void> complete_item(std::string_view item_id) override;
  OutboxResult<uint32_t> fail_item(std::string_view item_id, std::string_view error,
                                   bool counted) override {
    return inner_.fail_item(item_id, error, counted);
  }
  OutboxResult<void> dead_letter_item(std::string_view item_id, std::string_view error) override;
  OutboxResult<void> set_backoff(std::string_view queue, Backoff backoff) override;
  OutboxResult<void> mark_open_attempted(std::string_view local_id) override;
  OutboxResult<void> set_server_id(std::string_view local_id, std::string_view server_id,
                                   bool adopted, bool stop_synced) override;
  OutboxResult<void> mark_stop_synced(std::string_view local_id) override;
  OutboxResult<void> mark_stop_failed(std::string_view local_id, std::string_view error) override;
  OutboxResult<void> kill_session(std::string_view local_id, std::string_view reason) override;
  OutboxResult<void> drop_session_task(std::string_view local_id) override {
    return inner_.drop_session_task(local_id);
  }
  OutboxResult<void> cleanup_synced_sessions() override { return inner_.cleanup_synced_sessions(); }
  std::filesystem::path screenshot_dir() const override { return inner_.screenshot_dir(); }

 private:
  // The outcome of writing an answer into the inner store: logged once
  // when such writes start to fail, once when they work again.
  void wrote(const OutboxResult<void>& r, std::string_view op);

  // Writes the ledger's marks for these rows (clearing those written),
  // makes each read as the store will hold it, and leaves out the rows the
  // pass has nothing to do for any more: a refused session, and (`to_stop`)
  // one whose end the service has.
  OutboxResult<std::vector<SessionRow>> settle_sessions(OutboxResult<std::vector<SessionRow>> rows,
                                                        bool to_stop);

  // Writes the answers taken out of a read into the store (`write`),
  // clearing from `answers` those written.
  template <class Write>
  void write_answers(const std::vector<std::pair<std::string, Ledger::Answer>>& answered,
                     std::map<std::string, Ledger::Answer, std::less<>>& answers, std::string_view op,
                     Write write);

  // Items of a batch made in this pass, for the mirror.
  std::vector<std::string> items_of(std::string_view batch_id) const;
  void mirror_items(const std::string& batch_id, const Ledger::Answer& answer);

  AnyOutboxStore& inner_;
  Ledger& ledger_;
  Ledger* mirror_;
  std::map<std::string, std::vector<std::string>, std::less<>> batch_items_;
};

}  // namespace tlw::flusher
