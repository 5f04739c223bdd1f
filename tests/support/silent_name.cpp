#include "tests/support/silent_name.hpp"

#include <gio/gio.h>

#include <chrono>

namespace tlw::test {

SilentName::SilentName(std::string bus_address, std::string name)
    : address_(std::move(bus_address)), name_(std::move(name)) {}

SilentName::~SilentName() {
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
  // error for an object nobody exported): a call it drops is never answered.
  // It runs on GDBus's own thread, so no main loop is needed.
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
                  UtcTime::from_sys(
                      std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()))};
        GVariant* body = g_dbus_message_get_body(message);
        if (body != nullptr && g_variant_n_children(body) > 0) {
          GVariant* first = g_variant_get_child_value(body, 0);
          if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING))
            call.first_arg = g_variant_get_string(first, nullptr);
          g_variant_unref(first);
        }
        static_cast<SilentName*>(self)->record(std::move(call));
        g_object_unref(message);
        return nullptr;
      },
      this, nullptr);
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

void SilentName::record(Call call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<SilentName::Call> SilentName::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<SilentName::Call> SilentName::calls(const std::string& member) const {
  std::vector<Call> out;
  for (auto& c : calls()) {
    if (c.member == member) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tlw::test
