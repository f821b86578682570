// Service manager notifications through libsystemd's sd_notify, which itself
// does nothing without NOTIFY_SOCKET.
#include "platform/service_notify.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <string>

namespace qv {

void NotifyReady() { sd_notify(0, "READY=1"); }

void NotifyReloading() {
  // Type=notify-reload managers match the reload by this time stamp; older
  // ones ignore it.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const unsigned long long usec = static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                                  static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
  const std::string state = "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec);
  sd_notify(0, state.c_str());
}

void NotifyStopping() { sd_notify(0, "STOPPING=1"); }

}  // namespace qv
