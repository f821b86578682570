// Telling a service manager (systemd) how the gateway is doing.
#pragma once

namespace qv {

// "READY=1" once every enabled item has started, "RELOADING=1" and
// "READY=1" around a reload, "STOPPING=1" when the stop begins. Does nothing
// when the process was not started by a service manager (NOTIFY_SOCKET unset).
void NotifyReady();
void NotifyReloading();
void NotifyStopping();

}  // namespace qv
