// Domain resolver item: one DNS question per resolution, the first address
// of the wanted kind kept in Host.
#include "resolver/domain_resolver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "base/globals.h"
#include "base/log.h"
#include "base/text.h"
#include "net/dns_client.h"
#include "net/socket.h"

namespace qv {

namespace {
AddressChangedHook& ChangedHook() {
  static AddressChangedHook hook;
  return hook;
}
}  // namespace


namespace {

// One generator for all resolvers, seeded once; resolvers may ask at once
// from several threads.
size_t RandomBelow(size_t n) {
  static std::mutex mu;
  static std::mt19937_64 generator{std::random_device{}()};
  std::scoped_lock lock(mu);
  return std::uniform_int_distribution<size_t>(0, n - 1)(generator);
}

std::string PickFrom(const std::vector<std::string>& list) {
  // An entry that does not parse as an address could only ever fail; it is
  // left out so every resolution goes to a server that can be asked.
  std::vector<const std::string*> usable;
  for (const std::string& entry : list) {
    if (net::MakeEndpoint(entry, 53)) usable.push_back(&entry);
  }
  if (usable.empty()) return "";
  return *usable[RandomBelow(usable.size())];
}

}  // namespace

std::string ChooseDnsServer(const std::string& setting) {
  if (setting == "0.0.0.0") return PickFrom(DefaultDnsServersV4);
  if (setting == "::") return PickFrom(DefaultDnsServersV6);
  return setting;
}

TDomainResolver::TDomainResolver() : FDNS(std::make_unique<net::DnsResolver>()) {
  FHost.Set("");
  FLast.Set({});
}

TDomainResolver::~TDomainResolver() { DoStop(); }

void TDomainResolver::DoStart() { Take(Ask()); }

TDomainResolver::Answer TDomainResolver::Ask() {
  const std::string name = FName.Get();
  const bool four = FIsFour.Get();
  // The random offset spreads the resolvers of one installation over time.
  FLast.Set(std::chrono::system_clock::now() +
            std::chrono::seconds(static_cast<int64_t>(RandomBelow(60))));

  Answer answer;
  answer.server = ChooseDnsServer(DnsServer);
  FDNS->host = answer.server;
  FDNS->ip_version = IsIPv6Text(answer.server) ? net::IPVersion::V6 : net::IPVersion::V4;
  FDNS->recursion_desired = true;
  const int32_t wait = FWait.Get();
  FDNS->wait_ms = static_cast<int64_t>(wait > 0 ? wait : kDefaultResolverWait) * 1000;
  FDNS->query_type = four ? net::kDnsTypeA : net::kDnsTypeAAAA;
  FDNS->port = dns_port_;
  try {
    // The first record of the wanted type in any section wins; its owner
    // name is not looked at, so an alias chain ends at the first address.
    for (const net::DnsRecord& record : FDNS->Resolve(name)) {
      if (four && record.type == net::kDnsTypeA) {
        answer.address = record.address;
      } else if (!four && record.type == net::kDnsTypeAAAA) {
        answer.address = LowerText(record.address);
      } else {
        continue;
      }
      break;
    }
  } catch (const std::exception& e) {
    answer.error = e.what();
  }
  return answer;
}

void TDomainResolver::Take(const Answer& answer) {
  const std::string name = FName.Get();
  if (!answer.error.empty()) {
    LogEvent("[" + name + "] Exception: " + OneLine(answer.error), false, true);
  }
  const std::string& address = answer.address;
  // The first lookup of a start reports as if no address were held, even
  // when one was taken over.
  const bool first = !started_;
  started_ = true;
  const std::string old = first ? std::string() : FHost.Get();
  if (address.empty()) FFailures.Add(1);
  if (!address.empty() && address != old) {
    LogEvent("[" + name + "] Done resolving domain: " + (old.empty() ? "" : old + " > ") +
             address);
    FHost.Set(address);
    if (ChangedHook()) ChangedHook()(name, address, old.empty());
  }
  if (address.empty() && old.empty()) {
    LogEvent("[" + name + "] Failed to resolve domain using DNS: " + answer.server,
             LogKind::Failure);
    const std::string kept = FHost.Get();
    if (!kept.empty()) LogEvent("[" + name + "] Last address kept: " + kept);
  }
}

void StartDomainResolvers(const std::vector<TDomainResolver*>& resolvers) {
  // At most this many questions wait at once; more resolvers take turns.
  constexpr size_t kAtOnce = 16;
  std::vector<TDomainResolver::Answer> answers(resolvers.size());
  std::atomic<size_t> next{0};
  const auto ask = [&] {
    for (size_t i; (i = next.fetch_add(1)) < resolvers.size();) answers[i] = resolvers[i]->Ask();
  };
  std::vector<std::thread> askers;
  const size_t helpers = std::min(resolvers.size(), kAtOnce) - (resolvers.empty() ? 0 : 1);
  for (size_t h = 0; h < helpers; ++h) {
    try {
      askers.emplace_back(ask);
    } catch (const std::system_error&) {
      break;  // no more threads: the ones there are (and this one) ask the rest
    }
  }
  ask();
  for (std::thread& t : askers) t.join();
  for (size_t i = 0; i < resolvers.size(); ++i) resolvers[i]->Take(answers[i]);
}

void TDomainResolver::DoStop() {
  FHost.Set("");
  FLast.Set({});
  started_ = false;
}

void TDomainResolver::TakeOverAddress(const std::string& address) {
  FHost.Set(address);
  started_ = false;
}

Registry<TDomainResolver> DomainResolvers;

int FindDomainResolver(const std::string& name) { return FindByName(DomainResolvers, name); }

void SetAddressChangedHook(AddressChangedHook hook) { ChangedHook() = std::move(hook); }

}  // namespace qv
