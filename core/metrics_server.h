// The Prometheus metrics endpoint: GET /metrics in the text format 0.0.4,
// on a small listener of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct MetricsEndpoint {
  std::string host;  // an IP address text
  uint16_t port = 0;
};

// "HOST:PORT" with an IPv4 address, or "[IPv6]:PORT"; port 1..65535.
// nullopt when the text is anything else.
std::optional<MetricsEndpoint> ParseMetricsAddress(std::string_view text);

// Label value as the text format wants it: backslash, double quote and line
// feed escaped.
std::string MetricsLabelValue(std::string_view text);

// The item and resolver part of the metrics. Reads the registries, so it
// runs on the main thread (the tick stores it for the listener).
std::string RenderItemMetrics();
// The process part, safe from any thread.
std::string RenderProcessMetrics();

// Main thread: refreshes the snapshot the listener serves.
void UpdateMetricsSnapshot();

// Starts the listener on MetricsAddress when it is set; logs and returns
// false when that fails. StopMetrics ends it and its connections.
bool StartMetrics();
void StopMetrics();
// After a reload: moves the listener to MetricsAddress, stops it when the
// address is empty, or starts it when it is not running; each change is
// logged. Main thread.
void ApplyMetricsSetting();
// Port the listener got (0 when not listening); tells the port for port 0.
uint16_t MetricsPort();

}  // namespace qv
