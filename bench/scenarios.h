// The measured scenarios of the load generator.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qv::bench {

// --key value pairs of one run.
struct Options {
  std::map<std::string, std::string> values;
  std::string Get(const std::string& key) const;  // throws when missing
  int Int(const std::string& key, int fallback) const;
  double Double(const std::string& key, double fallback) const;
  uint16_t Port(const std::string& key) const;
};

// Runs one scenario (bulk, connrate, latency, memory, http, udp, loginflood,
// idle) once and
// returns "ok <figures>" or "fail <reason>"; never throws.
std::string RunScenario(const std::string& name, const Options& options);

}  // namespace qv::bench
