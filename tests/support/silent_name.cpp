/*
 * Connects to a bus, takes a well-known name, and intercepts every incoming method call with a
 * connection filter so that nothing else on the connection answers it. record() logs each call.
 * Without a delay the message is dropped and the call stays unanswered. With a delay it is queued
 * in due_, and the answerer thread replies when it is due. The filter thread, the answerer and the
 * readers share calls_ and due_ under mutex_, and changed_ wakes the answerer on a new call or on
 * destruction.
 */
#include "tests/support/silent_name.hpp"

#include <gio/gio.h>

#include <chrono>

namespace tlw::test {

namespace {

// Wall time for Call::at and Call::answered; due times use steady_clock instead.
UtcTime wall_clock() {
  return UtcTime::from_sys(
      std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()));
}

}  // namespace

SilentName::SilentName(std::string bus_address, std::string name,
                       std::optional<std::chrono::milliseconds> answer_after)
    : address_(std::move(bus_address)), name_(std::move(name)), answer_after_(answer_after) {}

// The answerer is joined before the queued messages and the connection it sends on are released.
// Calls still queued are then dropped unanswered.
SilentName::~SilentName() {
  if (answerer_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    answerer_.join();
  }
  for (const Due& d : due_) g_object_unref(d.call);
  if (connection_ == nullptr) return;
  g_dbus_connection_remove_filter(connection_, filter_);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

bool SilentName::start() {
  GError* error = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection_ == nullptr) {
    failure_ = error->message;
    g_error_free(error);
    return false;
  }
  // The filter sees every message before GDBus would answer it (with an
  // error for an object nobody exported): a call it takes is answered by
  // this service alone, late or never. It runs on GDBus's own thread, so no
  // main loop is needed.
  if (answer_after_) answerer_ = std::thread([this] { answer_when_due(); });
  // The filter takes ownership of each message. Returning it passes it on unchanged, while
  // returning nullptr swallows it, and record() then either keeps or releases that reference.
  filter_ = g_dbus_connection_add_filter(
      connection_,
      [](GDBusConnection*, GDBusMessage* message, gboolean incoming,
         gpointer self) -> GDBusMessage* {
        if (incoming == FALSE ||
            g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
          return message;
        }
        const auto text = [](const char* s) { return std::string(s != nullptr ? s : ""); };
        Call call{text(g_dbus_message_get_path(message)),
                  text(g_dbus_message_get_interface(message)),
                  text(g_dbus_message_get_member(message)),
                  {},
                  wall_clock(),
                  std::nullopt};
        GVariant* body = g_dbus_message_get_body(message);
        if (body != nullptr && g_variant_n_children(body) > 0) {
          GVariant* first = g_variant_get_child_value(body, 0);
          if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING))
            call.first_arg = g_variant_get_string(first, nullptr);
          g_variant_unref(first);
        }
        static_cast<SilentName*>(self)->record(std::move(call), message);
        return nullptr;
      },
      this, nullptr);
  // RequestName with the do-not-queue flag either grants the name now or refuses it, instead of
  // queueing behind a current owner.
  constexpr guint kDoNotQueue = 4;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name_.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    failure_ = error->message;
    g_error_free(error);
    return false;
  }
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  constexpr guint32 kPrimaryOwner = 1;
  if (answer != kPrimaryOwner) {
    failure_ = name_ + " is owned by another connection";
    return false;
  }
  return true;
}

void SilentName::record(Call call, GDBusMessage* message) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    // With a delay, the message's reference moves into due_ together with its Call's index; a call
    // at steady time T with a 15 s delay is due at T + 15 s. Otherwise the reference is released
    // once the lock is dropped.
    if (answer_after_) {
      due_.push_back(
          {std::chrono::steady_clock::now() + *answer_after_, message, calls_.size() - 1});
      message = nullptr;
    }
  }
  changed_.notify_all();
  if (message != nullptr) g_object_unref(message);
}

void SilentName::answer_when_due() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (ending_) return;
    if (due_.empty()) {
      changed_.wait(lock);
      continue;
    }
    // Calls come in order and wait alike: the first is due first.
    if (changed_.wait_until(lock, due_.front().at) != std::cv_status::timeout) continue;
    // Reached only when the wait for the front entry timed out. Any notification, whether a new
    // call or the destructor, goes back round to recheck ending_ and the front.
    const Due d = due_.front();
    due_.pop_front();
    GDBusMessage* reply = nullptr;
    // GetAll gets a single version property whatever interface it names; every other member gets
    // UnknownMethod.
    if (g_strcmp0(g_dbus_message_get_member(d.call), "GetAll") == 0) {
      reply = g_dbus_message_new_method_reply(d.call);
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&props, "{sv}", "version", g_variant_new_uint32(3));
      g_dbus_message_set_body(reply, g_variant_new("(a{sv})", &props));
    } else {
      reply = g_dbus_message_new_method_error(d.call, "org.freedesktop.DBus.Error.UnknownMethod",
                                              "No such method");
    }
    calls_[d.index].answered = wall_clock();
    // answered was set under the lock; the lock is then dropped while sending, so the filter can
    // record new calls in the meantime.
    lock.unlock();
    g_dbus_connection_send_message(connection_, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                   nullptr);
    g_object_unref(reply);
    g_object_unref(d.call);
    lock.lock();
  }
}

std::vector<SilentName::Call> SilentName::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Filters a copy taken by calls(), so the lock is not held while matching.
std::vector<SilentName::Call> SilentName::calls(const std::string& member) const {
  std::vector<Call> out;
  for (auto& c : calls()) {
    if (c.member == member) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tlw::test
