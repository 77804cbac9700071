// Desktop notifications through the freedesktop notification service on the user's session bus.
#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstring>

#include "platform/session_indicator.h"

namespace corvane {

Status ShowDesktopNotification(const std::string& summary, const std::string& body) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) return Unavailable("no session bus: " + std::string(strerror(-r)));
  // A missing or stuck service costs at most this long.
  (void)sd_bus_set_method_call_timeout(bus, 2'000'000);
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", &err, &reply, "susssasa{sv}i", "Corvane",
                         static_cast<uint32_t>(0), "dialog-warning", summary.c_str(), body.c_str(), 0, 0,
                         static_cast<int32_t>(-1));
  Status st;
  if (r < 0) st = Unavailable(std::string("notification service: ") + (err.message ? err.message : strerror(-r)));
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return st;
}

}  // namespace corvane
