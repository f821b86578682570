// Keeps the current address of one domain, asked of a DNS server at start
// and at the re-resolution interval.
#pragma once

#include <memory>

#include "platform/thread_safe.h"

namespace qv {

// Holders are safe from any thread; DoStart and DoStop run on the main thread.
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

  void DoStart();
  void DoStop();

 private:
  TIdThreadSafeString FName;
  TIdThreadSafeString FHost;
  TIdThreadSafeInteger FWait;
  TIdThreadSafeBoolean FIsEnable;
  TIdThreadSafeBoolean FIsFour;
  TIdThreadSafeDateTime FLast;
};

}  // namespace qv
