// Domain resolver item: one DNS question per resolution, the first address
// of the wanted kind kept in Host.
#include "resolver/domain_resolver.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <random>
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

// One generator for all resolvers, seeded once. Resolutions run on the main
// thread, the lock only keeps a stray caller from corrupting it.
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

void TDomainResolver::DoStart() {
  const std::string name = FName.Get();
  const bool four = FIsFour.Get();
  // The random offset spreads the resolvers of one installation over time.
  FLast.Set(std::chrono::system_clock::now() +
            std::chrono::seconds(static_cast<int64_t>(RandomBelow(60))));

  const std::string server = ChooseDnsServer(DnsServer);
  FDNS->host = server;
  FDNS->ip_version = IsIPv6Text(server) ? net::IPVersion::V6 : net::IPVersion::V4;
  FDNS->recursion_desired = true;
  const int32_t wait = FWait.Get();
  FDNS->wait_ms = static_cast<int64_t>(wait > 0 ? wait : kDefaultResolverWait) * 1000;
  FDNS->query_type = four ? net::kDnsTypeA : net::kDnsTypeAAAA;
  FDNS->port = dns_port_;

  std::string address;
  try {
    // The first record of the wanted type in any section wins; its owner
    // name is not looked at, so an alias chain ends at the first address.
    for (const net::DnsRecord& record : FDNS->Resolve(name)) {
      if (four && record.type == net::kDnsTypeA) {
        address = record.address;
      } else if (!four && record.type == net::kDnsTypeAAAA) {
        address = LowerText(record.address);
      } else {
        continue;
      }
      break;
    }
  } catch (const std::exception& e) {
    LogEvent("[" + name + "] Exception: " + OneLine(e.what()), false, true);
  }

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
    LogEvent("[" + name + "] Failed to resolve domain using DNS: " + server, LogKind::Failure);
    const std::string kept = FHost.Get();
    if (!kept.empty()) LogEvent("[" + name + "] Last address kept: " + kept);
  }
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
