// A locked keyring must never make the agent ask the desktop for an unlock
// dialog: start-up reads the stored sign-in on the main thread, and a
// dialog would hold it until the user answered. Runs in a session of its
// own (the collection stays locked afterwards), with this program standing
// in for the desktop's prompter so that every unlock request is seen.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>

#include "platform/token_store.hpp"

namespace tlw::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPrompterName = "org.gnome.keyring.SystemPrompter";

// Owns the prompter's bus name; every call that reaches it is counted and
// refused at once, so that an unlock request fails instead of waiting.
class PrompterStandIn {
 public:
  PrompterStandIn() {
    GError* e = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (bus_ == nullptr) {
      g_clear_error(&e);
      return;
    }
    filter_ = g_dbus_connection_add_filter(bus_, &PrompterStandIn::on_message, this, nullptr);
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kPrompterName, 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (r != nullptr) {
      guint32 answer = 0;
      g_variant_get(r, "(u)", &answer);
      owned_ = answer == 1;  // PRIMARY_OWNER
      g_variant_unref(r);
    }
    g_clear_error(&e);
  }
  ~PrompterStandIn() {
    if (bus_ == nullptr) return;
    g_dbus_connection_remove_filter(bus_, filter_);
    g_object_unref(bus_);
  }

  bool owned() const { return owned_; }
  int calls() const { return calls_.load(); }

 private:
  static GDBusMessage* on_message(GDBusConnection* bus, GDBusMessage* message, gboolean incoming,
                                  gpointer data) {
    auto* self = static_cast<PrompterStandIn*>(data);
    if (incoming == FALSE || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      return message;
    }
    ++self->calls_;
    GDBusMessage* refusal = g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.Failed",
                                                            "no prompts here");
    g_dbus_connection_send_message(bus, refusal, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(refusal);
    g_object_unref(message);
    return nullptr;
  }

  GDBusConnection* bus_ = nullptr;
  guint filter_ = 0;
  bool owned_ = false;
  std::atomic<int> calls_{0};
};

bool lock_default_collection() {
  GError* e = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
  if (service == nullptr) {
    g_clear_error(&e);
    return false;
  }
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &e);
  bool locked = false;
  if (collection != nullptr) {
    GList* list = g_list_append(nullptr, collection);
    secret_service_lock_sync(service, list, nullptr, nullptr, &e);
    g_list_free(list);
    locked = secret_collection_get_locked(collection) != FALSE;
    g_object_unref(collection);
  }
  g_clear_error(&e);
  g_object_unref(service);
  return locked;
}

TEST(KeyringLocked, ALockedEntryReadsAsNoSignInWithoutAnUnlockRequest) {
  if (std::getenv("TLW_PRIVATE_KEYRING") == nullptr) {
    GTEST_SKIP() << "runs only through ctest (run-with-keyring.sh), never against a real keyring";
  }
  if (!KeyringSecretStore::keyring_available()) GTEST_SKIP() << "no Secret Service in the private session";
  PrompterStandIn prompter;
  ASSERT_TRUE(prompter.owned()) << "could not stand in for the prompter";

  KeyringSecretStore writer(std::string(KeyringSecretStore::kService), "auth", std::nullopt);
  TokenPair pair;
  pair.access_token = "kr-access-1";
  pair.refresh_token = "kr-refresh-1";
  pair.access_expires_at = UtcTime::from_unix(1'893'456'000);
  pair.user_id = "u1";
  pair.tenant_id = "t1";
  ASSERT_TRUE(writer.set_tokens(pair).ok());
  ASSERT_TRUE(lock_default_collection());

  // What start-up does: a fresh store, then the stored pair.
  auto read = std::async(std::launch::async, [] {
    KeyringSecretStore reader(std::string(KeyringSecretStore::kService), "auth", std::nullopt);
    return reader.get_tokens();
  });
  ASSERT_EQ(read.wait_for(60s), std::future_status::ready);
  auto got = read.get();
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(prompter.calls(), 0) << "the read asked for an unlock";
  // Nor does start-up pick the keyring while it is locked.
  EXPECT_FALSE(KeyringSecretStore::keyring_available());
  EXPECT_EQ(prompter.calls(), 0);
}

}  // namespace
}  // namespace tlw::platform
