// The server client's per-request costs: the token read that starts every
// authenticated request (served from memory after the first read), one
// authenticated round trip over loopback on a kept-alive connection, the
// error reading of a refused request, and the multipart encoding of a
// screenshot upload.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <thread>

#include "net/api.hpp"
#include "net/auth_client.hpp"
#include "platform/token_store.hpp"
#include "tests/support/httplib.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using tlw::platform::KeyringSecretStore;

tlw::TokenPair sample_pair() {
  tlw::TokenPair p;
  p.access_token = std::string(900, 'a');  // about the size of a signed JWT
  p.refresh_token = std::string(64, 'r');
  p.access_expires_at = tlw::api::system_wall_now() + std::chrono::hours(1);
  p.user_id = "7f3c2a8e-0b1d-4c55-9a0e-2a8f6f1d9e11";
  p.tenant_id = "3b9e1c4d-5f6a-4b7c-8d9e-0f1a2b3c4d5e";
  p.roles = {"employee"};
  return p;
}

void BM_CachedTokenRead(benchmark::State& state) {
  tlw::test::TempDir dir;
  KeyringSecretStore store("tallyweave-desktop", "auth", dir / "auth.json");
  if (!store.set_tokens(sample_pair()).ok()) std::abort();
  for (auto _ : state) {
    auto pair = store.get_tokens();
    benchmark::DoNotOptimize(pair);
  }
}
BENCHMARK(BM_CachedTokenRead);

// A minimal local server: answers every POST with a small JSON body.
class LoopbackServer {
 public:
  LoopbackServer() {
    server_.set_tcp_nodelay(true);  // else each answer waits for a delayed acknowledgement
    server_.Post(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"accepted":500})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) std::abort();
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

void BM_AuthenticatedPostOverLoopback(benchmark::State& state) {
  LoopbackServer server;
  tlw::test::TempDir dir;
  auto store =
      std::make_shared<KeyringSecretStore>("tallyweave-desktop", "auth", dir / "auth.json");
  if (!store->set_tokens(sample_pair()).ok()) std::abort();
  auto api = tlw::ApiClient::create(server.base_url());
  if (!api) std::abort();
  tlw::AuthenticatedApiClient client(std::move(*api), store);
  const tlw::json::Value body = {
      {"items", tlw::json::Value::array({{{"id", "x"}, {"seconds", 60}}})}};
  for (auto _ : state) {
    auto r = client.post_json("tracker/time-logs", body, "3f0e6a52-2c1b-4f0e-9a53-6b1f2d7c8e90");
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AuthenticatedPostOverLoopback)->UseRealTime();

void BM_ErrorFromValidationResponse(benchmark::State& state) {
  const std::string body =
      R"({"detail":[{"loc":["body","items",0,"started_at"],"msg":"field required","type":"value_error.missing"}]})";
  for (auto _ : state) {
    auto e = tlw::ApiError::from_response(422, body);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_ErrorFromValidationResponse);

void BM_ScreenshotForm(benchmark::State& state) {
  tlw::MultipartBody m;
  m.text_fields = {{"session_id", "7f3c2a8e-0b1d-4c55-9a0e-2a8f6f1d9e11"},
                   {"captured_at", "2024-05-01T10:00:00.000Z"}};
  m.file_field = "file";
  m.file_name = "3b9e1c4d-5f6a-4b7c-8d9e-0f1a2b3c4d5e.jpg";
  m.mime_type = "image/jpeg";
  m.bytes.assign(300 * 1024, 0x5a);  // a typical screenshot JPEG
  for (auto _ : state) {
    auto form = m.to_form();
    benchmark::DoNotOptimize(form);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(m.bytes.size()));
}
BENCHMARK(BM_ScreenshotForm);

}  // namespace
