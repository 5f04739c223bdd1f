// Comments and screenshots, sent one request per item.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/net/flush_fixture.hpp"

namespace tlw::test {
namespace {

// Comment payload numbered by i, with a task id.
json::Value comment(size_t i) { return json::Value{{"body", "note " + std::to_string(i)}, {"task_id", kTask}}; }

// Reads one column or SQL expression of an item. Tests pass concatenations such as "status || ' '
// || attempts" to check two fields at once.
std::string item_col(SqliteStore& store, const std::string& id, const std::string& col) {
  return scalar(store, "SELECT " + col + " FROM outbox_items WHERE id = '" + id + "'");
}

// Each comment is its own request. The server session id is written into the payload, replacing a
// stale one, keys are sorted, and each request carries the item's stored request id in creation
// order.
TEST_F(FlushTest, CommentCarriesTheServerSessionAndItsOwnRequestId) {
  const auto sid = known_session("srv-1");
  enqueue(OutboxKind::Comment, sid, 2, comment);
  // Request ids are read before the pass because sent items are deleted.
  const auto ids = rows(store, "SELECT request_id FROM outbox_items ORDER BY created_seq");
  // A stale session id in the payload is replaced.
  store::test::exec(store, "UPDATE outbox_items SET payload = json_set(payload, '$.session_id', 'old') "
                           "WHERE created_seq = (SELECT MIN(created_seq) FROM outbox_items)");
  svc.on("POST", "/tracker/comments", Reply::json(201, R"({"id":"c-1"})"));

  EXPECT_EQ(pass().sent, 2u);
  auto reqs = svc.requests("POST", "/tracker/comments");
  ASSERT_EQ(reqs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(reqs[i].body, json::compact(json::Value{
                                {"body", "note " + std::to_string(i)}, {"session_id", "srv-1"}, {"task_id", kTask}}));
    EXPECT_EQ(reqs[i].header("X-Client-Request-Id"), ids[i][0]);
  }
  EXPECT_EQ(count("1"), 0);
}

// Three comments meet a 422, a 503 and then a standing 201.
TEST_F(FlushTest, CommentAnswersByClass) {
  const auto sid = known_session("srv-1");
  enqueue(OutboxKind::Comment, sid, 3, comment);
  const auto ids = store::test::item_ids(store, "1");
  svc.queue("POST", "/tracker/comments", Reply::json(422, R"({"code":"too_long","message":"Comment too long"})"));
  svc.queue("POST", "/tracker/comments", Reply::json(503, ""));
  svc.on("POST", "/tracker/comments", Reply::json(201, "{}"));

  // Refused: given up with status and message, and the next one is tried.
  // Retry later: counted, backed off, and the kind stops there.
  FlushReport r = pass();
  EXPECT_EQ(r.sent, 0u);
  EXPECT_EQ(r.dead, 1u);
  // The refused comment dies with "status: message". The one that hit the 503 stays pending with
  // one attempt and stops the kind for this pass, so the third has no attempt and only two
  // requests went out.
  EXPECT_EQ(item_col(store, ids[0], "status || ' ' || last_error"), "dead 422: Comment too long");
  EXPECT_EQ(item_col(store, ids[1], "status || ' ' || attempts"), "pending 1");
  EXPECT_EQ(item_col(store, ids[2], "attempts"), "0");
  EXPECT_EQ(svc.count("POST", "/tracker/comments"), 2u);
  EXPECT_EQ(backoff("comment").failures, 1u);

  // The next pass sends the two that remain and clears the backoff.
  FlushReport later = pass(true);
  EXPECT_EQ(later.sent, 2u);
  EXPECT_TRUE(backoff("comment").is_clear());
  EXPECT_EQ(count("status = 'pending'"), 0);
}

// A 429 and a dropped connection charge the item no attempt but still count toward the backoff. A
// 500 charges one.
TEST_F(FlushTest, CommentIsGivenUpOnTheTwentiethCountedFailureOnly) {
  const auto sid = known_session("srv-1");
  enqueue(OutboxKind::Comment, sid, 1, comment);
  const auto id = store::test::item_ids(store, "1")[0];

  svc.on("POST", "/tracker/comments", Reply::json(429, ""));
  pass(true);
  svc.on("POST", "/tracker/comments", Reply::drop());
  pass(true);
  EXPECT_EQ(item_col(store, id, "attempts"), "0");

  svc.on("POST", "/tracker/comments", Reply::json(500, R"({"message":"database down"})"));
  // Nineteen counted failures leave the item pending. The twentieth kills it with the message
  // alone as last_error. The backoff counts 22 failures: 2 uncounted plus 20 counted.
  for (int i = 1; i < 20; ++i) ASSERT_EQ(pass(true).dead, 0u) << i;
  EXPECT_EQ(item_col(store, id, "status || ' ' || attempts"), "pending 19");
  EXPECT_EQ(pass(true).dead, 1u);
  EXPECT_EQ(item_col(store, id, "status || ' ' || last_error"), "dead database down");
  EXPECT_EQ(backoff("comment").failures, 22u);
}

// A stored payload that is a JSON array, not an object, is killed with a fixed error and no
// request is made.
TEST_F(FlushTest, CommentPayloadThatIsNoObjectIsGivenUpWithoutARequest) {
  const auto sid = known_session("srv-1");
  enqueue(OutboxKind::Comment, sid, 1, [](size_t) { return json::Value::array({1, 2}); });
  svc.on("POST", "/tracker/comments", Reply::json(201, "{}"));
  EXPECT_EQ(pass().dead, 1u);
  EXPECT_EQ(svc.count("POST", "/tracker/comments"), 0u);
  EXPECT_EQ(scalar(store, "SELECT last_error FROM outbox_items"), "the stored comment is not a JSON object");
}

// The screenshot bytes include 3000 zero bytes, so the body check below also shows that the bytes
// pass through whole.
TEST_F(FlushTest, ScreenshotIsUploadedAsMultipartAndItsFileDeleted) {
  const auto sid = known_session("srv-1");
  std::string jpeg("\xFF\xD8\xFF\xE0", 4);
  jpeg += std::string(3000, '\0');
  jpeg += "\xFF\xD9";
  ASSERT_TRUE(store.enqueue_screenshot(kUser, sid, at("2024-05-01T09:15:30.250+00:00"), jpeg).ok());
  const auto row = rows(store, "SELECT id, request_id, attachment_path FROM outbox_items")[0];
  const std::filesystem::path file = row[2];
  ASSERT_TRUE(std::filesystem::exists(file));
  svc.on("POST", "/tracker/screenshots", Reply::json(201, R"({"id":"shot-1"})"));

  EXPECT_EQ(pass().sent, 1u);
  auto reqs = svc.requests("POST", "/tracker/screenshots");
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.header("X-Client-Request-Id"), row[1]);
  EXPECT_EQ(r.header("Authorization"), "Bearer access-1");
  // rfind at position 0 checks that the header starts with the multipart prefix.
  EXPECT_EQ(r.header("Content-Type").value_or("").rfind("multipart/form-data; boundary=", 0), 0u);
  const auto session_part = r.body.find("name=\"session_id\"\r\n\r\nsrv-1\r\n");
  const auto time_part = r.body.find("name=\"captured_at\"\r\n\r\n2024-05-01T09:15:30.250Z\r\n");
  const auto file_part = r.body.find("name=\"file\"; filename=\"" + row[0] + ".jpg\"\r\nContent-Type: image/jpeg\r\n\r\n");
  ASSERT_NE(session_part, std::string::npos);
  ASSERT_NE(time_part, std::string::npos);
  ASSERT_NE(file_part, std::string::npos);
  // Parts come in a fixed order: session_id, then captured_at in UTC milliseconds, then the file,
  // named after the item id.
  EXPECT_LT(session_part, time_part);
  EXPECT_LT(time_part, file_part);
  EXPECT_NE(r.body.find(jpeg), std::string::npos);

  // After a successful upload the file and the row are both gone.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(count("1"), 0);
}

TEST_F(FlushTest, ScreenshotWithoutItsFileIsRefusedWithoutARequest) {
  const auto sid = known_session("srv-1");
  // This file lies outside the screenshot directory and must survive the pass.
  const auto outside = dir.write("private/notes.txt", "not a screenshot");
  ASSERT_TRUE(store.enqueue_screenshot(kUser, sid, now(), "JPEG-1").ok());
  ASSERT_TRUE(store.enqueue_screenshot(kUser, sid, now(), "JPEG-2").ok());
  const auto shots = rows(store, "SELECT id, attachment_path FROM outbox_items ORDER BY created_seq");
  // The first screenshot's file is deleted, so its path no longer exists.
  std::filesystem::remove(shots[0][1]);
  // A path that leads out of the screenshot directory is never read.
  store::test::exec(store, "UPDATE outbox_items SET attachment_path = '" + outside.string() + "' WHERE id = '" +
                               shots[1][0] + "'");
  svc.on("POST", "/tracker/screenshots", Reply::json(201, "{}"));

  FlushReport r = pass();
  // Both items die with a 422 reason and no upload is made. The missing file's reason includes the
  // system error text, and the outside path is named as not inside the directory.
  EXPECT_EQ(r.dead, 2u);
  EXPECT_EQ(r.sent, 0u);
  EXPECT_EQ(svc.count("POST", "/tracker/screenshots"), 0u);
  EXPECT_EQ(item_col(store, shots[0][0], "status || ' ' || last_error"),
            "dead 422: screenshot file missing (" + shots[0][1] + "): No such file or directory");
  EXPECT_EQ(item_col(store, shots[1][0], "status || ' ' || last_error"),
            "dead 422: screenshot file missing (" + outside.string() + "): not inside the screenshot directory");
  EXPECT_TRUE(std::filesystem::exists(outside));
}

// The stored path is the path's text with invalid UTF-8 replaced; a data
// directory named in another encoding must not cost the user the screenshots.
TEST_F(FlushTest, ScreenshotIsSentFromADataDirectoryWhoseNameIsNotUtf8) {
  // The store's directory name contains a byte that is not valid UTF-8.
  auto latin1 = store::test::open_store(dir.path() / std::string("M\xFCller"));
  store::test::SessionSeed seed;
  seed.user_id = kUser;
  seed.server_id = "srv-1";
  const auto sid = store::test::add_session(latin1, seed);
  ASSERT_TRUE(latin1.enqueue_screenshot(kUser, sid, now(), "JPEG-BYTES").ok());
  const auto id = scalar(latin1, "SELECT id FROM outbox_items");
  const auto file = latin1.screenshot_dir() / (id + ".jpg");
  ASSERT_TRUE(std::filesystem::exists(file));
  svc.on("POST", "/tracker/screenshots", Reply::json(201, "{}"));

  // A flusher is built directly on this second store, with the fixture's service, device and
  // clock.
  FlushReport r = TestFlusher(make_api(), latin1, device, [this] { return now(); }).flush_once(false);
  EXPECT_EQ(r.sent, 1u);
  EXPECT_EQ(r.dead, 0u);
  auto reqs = svc.requests("POST", "/tracker/screenshots");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find("JPEG-BYTES"), std::string::npos);
  EXPECT_EQ(scalar(latin1, "SELECT COUNT(*) FROM outbox_items"), "0");
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A 504 keeps the item and its file. The retry uploads under the same request id, and only then is
// the file deleted.
TEST_F(FlushTest, RetriedScreenshotKeepsItsFileAndRequestId) {
  const auto sid = known_session("srv-1");
  ASSERT_TRUE(store.enqueue_screenshot(kUser, sid, now(), "JPEG").ok());
  const auto row = rows(store, "SELECT request_id, attachment_path FROM outbox_items")[0];
  svc.queue("POST", "/tracker/screenshots", Reply::json(504, ""));
  svc.on("POST", "/tracker/screenshots", Reply::json(201, "{}"));

  EXPECT_EQ(pass().sent, 0u);
  EXPECT_TRUE(std::filesystem::exists(row[1]));
  EXPECT_EQ(backoff("screenshot").failures, 1u);
  EXPECT_EQ(pass(true).sent, 1u);
  auto reqs = svc.requests("POST", "/tracker/screenshots");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("X-Client-Request-Id"), row[0]);
  EXPECT_EQ(reqs[1].header("X-Client-Request-Id"), row[0]);
  EXPECT_FALSE(std::filesystem::exists(row[1]));
}

}  // namespace
}  // namespace tlw::test
