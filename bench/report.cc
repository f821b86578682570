// The result table: per scenario the median of every target over the rounds,
// and each figure's ratio to the best peer of the same kind.
#include "bench/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <vector>

namespace qv::bench {

namespace {

// Reads tab-separated rounds into one Row per label, then prints a Markdown table line for each
// Row in order of first appearance. Failed rounds stay in the value lists as 0 or infinity, so
// medians, the best-peer search and the printed cells all have to handle those two markers. The
// two names here are matched exactly against the target column; any other target counts as a peer.
constexpr const char* kOurs = "Quorvane";
constexpr const char* kDirect = "no proxy";

struct Row {
  std::string label, unit;
  bool higherBetter = true;
  std::vector<std::string> targets;  // in order of first appearance
  std::map<std::string, std::vector<double>> values;
  std::map<std::string, int> failures;
  std::map<std::string, std::string> notes;  // the latest one per target
};

// A failed round counts as the worst possible figure, never as a good one.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  const size_t n = v.size();
  // An even count averages the middle pair, so 4, 6, 10, 20 gives 8. An infinity in that pair
  // makes the median infinite, which Figure prints as failed.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Figure(double v) {
  // Zero and infinity are the markers PrintReport stores for failed rounds, so neither is printed
  // as a number.
  if (std::isnan(v) || std::isinf(v) || v == 0) return "failed";
  char out[32];
  if (v >= 100)
    std::snprintf(out, sizeof out, "%.0f", v);
  else if (v >= 10)
    std::snprintf(out, sizeof out, "%.1f", v);
  else
    std::snprintf(out, sizeof out, "%.2f", v);
  return out;
}

// Always the figure over the best peer: 50 against 100 gives 0.50×. Where lower is better, a value
// above 1 therefore means slower or larger than the best peer.
std::string Ratio(double v, double best, bool higherBetter) {
  if (std::isnan(v) || std::isinf(v) || v == 0 || std::isnan(best) || std::isinf(best) || best == 0)
    return "–";
  char out[32];
  std::snprintf(out, sizeof out, "%.2f×", higherBetter ? v / best : v / best);
  return out;
}

}  // namespace

int PrintReport(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  std::vector<Row> rows;
  std::map<std::string, size_t> index;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t')) f.push_back(cell);
    // Lines without at least label, unit, direction, target and status are skipped silently.
    if (f.size() < 5) continue;
    const std::string& label = f[0];
    if (!index.count(label)) {
      index[label] = rows.size();
      Row r;
      r.label = label;
      r.unit = f[1];
      // The first line of a label fixes its unit and direction; later lines cannot change them.
      r.higherBetter = f[2] != "lo";
      rows.push_back(r);
    }
    Row& r = rows[index[label]];
    const std::string& target = f[3];
    // Must run before the value is stored below, or a new target would never be listed.
    if (!r.values.count(target) && !r.failures.count(target)) r.targets.push_back(target);
    const bool ok = f[4] == "ok" && f.size() >= 6;
    double v = ok ? std::strtod(f[5].c_str(), nullptr) : 0;
    // Written as a negation so that NaN fails too, as does text that strtod reads as 0.
    if (!ok || !(v > 0)) {
      v = r.higherBetter ? 0 : std::numeric_limits<double>::infinity();
      r.failures[target]++;
    }
    r.values[target].push_back(v);
    if (f.size() >= 7 && !f[6].empty()) r.notes[target] = f[6];
  }

  std::printf("| Scenario | Unit | Quorvane | Quorvane ÷ best peer | Peers (÷ best peer) | No proxy (÷ best peer) |\n");
  std::printf("|---|---|---:|---:|---|---:|\n");
  for (const Row& r : rows) {
    std::map<std::string, double> med;
    for (const auto& [t, v] : r.values) med[t] = Median(v);
    double best = std::numeric_limits<double>::quiet_NaN();
    for (const std::string& t : r.targets) {
      if (t == kOurs || t == kDirect) continue;
      const double v = med[t];
      // The NaN start lets the first peer in; with no peers it stays NaN and ratios become dashes.
      if (std::isnan(best) || (r.higherBetter ? v > best : v < best)) best = v;
    }
    auto cell = [&](const std::string& t) {
      std::string s = Figure(med[t]);
      const auto f = r.failures.find(t);
      // Rounds of 0, 90 and 100 print as "90.0 (1 of 3 rounds failed)".
      if (f != r.failures.end() && f->second > 0 && s != "failed")
        s += " (" + std::to_string(f->second) + " of " + std::to_string(r.values.at(t).size()) +
             " rounds failed)";
      const auto note = r.notes.find(t);
      if (note != r.notes.end()) s += " (" + note->second + ")";
      return s;
    };
    std::string peers;
    for (const std::string& t : r.targets) {
      if (t == kOurs || t == kDirect) continue;
      if (!peers.empty()) peers += ", ";
      peers += t + " " + cell(t) + " (" + Ratio(med[t], best, r.higherBetter) + ")";
    }
    // These flags guard the at() lookups below, which throw for a target that has no rounds in
    // this row.
    const bool hasOurs = r.values.count(kOurs) > 0;
    const bool hasDirect = r.values.count(kDirect) > 0;
    std::printf("| %s | %s | %s | %s | %s | %s |\n", r.label.c_str(),
                (r.unit + (r.higherBetter ? "" : ", lower is better")).c_str(),
                hasOurs ? cell(kOurs).c_str() : "",
                hasOurs ? Ratio(med.at(kOurs), best, r.higherBetter).c_str() : "",
                peers.c_str(),
                hasDirect ? (cell(kDirect) + " (" + Ratio(med.at(kDirect), best, r.higherBetter) + ")").c_str()
                          : "");
  }
  return 0;
}

}  // namespace qv::bench
