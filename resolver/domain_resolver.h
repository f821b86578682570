// Keeps the current address of one domain, asked of a DNS server at start
// and at the re-resolution interval.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/registry.h"
#include "platform/thread_safe.h"

namespace qv {

namespace net {
class DnsResolver;
}

// Seconds a resolver waits for its answer when Wait is not given, and also
// when it is 0 or less, which would not wait at all.
inline constexpr int32_t kDefaultResolverWait = 5;

// Holders are safe from any thread (the access check reads Host on the
// threads that accept connections); DoStart, Take and DoStop run on the main
// thread only.
class TDomainResolver {
 public:
  TDomainResolver();
  ~TDomainResolver();
  TDomainResolver(const TDomainResolver&) = delete;
  TDomainResolver& operator=(const TDomainResolver&) = delete;

  TIdThreadSafeString& Name() { return FName; }
  TIdThreadSafeString& Host() { return FHost; }
  TIdThreadSafeInteger& Wait() { return FWait; }
  TIdThreadSafeBoolean& IsEnable() { return FIsEnable; }
  TIdThreadSafeBoolean& IsFour() { return FIsFour; }
  TIdThreadSafeDateTime& Last() { return FLast; }
  // Resolutions that brought no address, since the program started.
  TIdThreadSafeInt64& Failures() { return FFailures; }

  // Asks the DNS server once; a new address is stored, logged and handed to
  // the port mappers of the domain. Failures are logged, never thrown.
  void DoStart();

  // DoStart in two halves, so that several resolvers can ask at once (see
  // StartDomainResolvers). Ask sends the question and waits for the answer,
  // on any thread, one call per resolver at a time; Take then logs and keeps
  // what it brought, on the main thread.
  struct Answer {
    std::string server;
    std::string address;  // empty when none came
    std::string error;    // why, when the question failed
  };
  Answer Ask();
  void Take(const Answer& answer);
  // Forgets the address and makes the next re-resolution due at once.
  void DoStop();
  // A reload restarts an edited resolver as a new object, which takes over
  // the address of the one it replaces before it starts: rules and mappers
  // that name the domain keep it while the new one asks, and after, should
  // its first lookup bring no address. Its first answer is handed on as a
  // first address is.
  void TakeOverAddress(const std::string& address);

  // The DNS server's port: 53, except where a test answers on a port of its own.
  void SetDnsPort(uint16_t port) { dns_port_ = port; }

 private:
  std::unique_ptr<net::DnsResolver> FDNS;
  TIdThreadSafeString FName;
  TIdThreadSafeString FHost;
  TIdThreadSafeInteger FWait;
  TIdThreadSafeBoolean FIsEnable;
  TIdThreadSafeBoolean FIsFour;
  TIdThreadSafeDateTime FLast;
  TIdThreadSafeInt64 FFailures;
  uint16_t dns_port_ = 53;
  bool started_ = false;  // DoStart has run since construction or DoStop
};

// The server a resolution asks: "0.0.0.0" picks a random entry of
// DefaultDnsServersV4, "::" one of DefaultDnsServersV6, anything else is used
// as it is. List entries that do not parse as an address are never picked. Empty when
// the chosen list holds no address.
std::string ChooseDnsServer(const std::string& setting);

// DoStart for each of them, their questions asked at once, so that a
// silent or slow DNS server costs one Wait, not one per resolver. Each then
// logs and keeps its answer in the order given, as one after another would.
// Main thread only.
void StartDomainResolvers(const std::vector<TDomainResolver*>& resolvers);

// Every configured DomainResolver item, in the order of the settings file.
extern Registry<TDomainResolver> DomainResolvers;
// Position of the first one whose Name equals name exactly, or -1.
int FindDomainResolver(const std::string& name);

// Called on the main thread whenever a resolver obtains an address that
// differs from the one it held (first: it held none). The layer above sets it
// to hand the address to the port mappers of that domain; empty by default.
using AddressChangedHook =
    std::function<void(const std::string& domain, const std::string& address, bool first)>;
void SetAddressChangedHook(AddressChangedHook hook);

}  // namespace qv
