// Validating, adding and changing items of the four kinds. The command line
// and the settings reader both go through these, so a hand-edited file meets
// the same checks as a typed command. Every value is a text as typed or
// read, named by its field; the operations convert it and apply their own
// defaults (an empty text takes the default).
//
// Main thread only, before any server runs: the registries are not locked.
#pragma once

#include <string>

#include "access/access_restriction.h"

namespace qv {

// What every listening item has besides its addresses.
struct ServingValues {
  std::string secure;
  std::string enable;
  std::string queue;
  std::string limit;
  std::string buffer;
  std::string wait;
};

// The values of one proxy server, in the order of its fields.
struct ProxyServerValues {
  std::string name;
  std::string host;
  std::string port;
  std::string isFive;
  std::string isFour;
  std::string isHTTP;
  std::string user;
  std::string pass;
  ServingValues serving;
};

// The values of one port mapper. The remote host is an IP address or a domain.
struct PortMapperValues {
  std::string name;
  std::string ownHost;
  std::string ownPort;
  std::string remHost;
  std::string remPort;
  std::string isTCP;
  std::string isUDP;
  ServingValues serving;
};

// The values of one domain resolver. The name is a domain, in lower case.
struct DomainResolverValues {
  std::string name;
  std::string isFour;
  std::string enable;
  std::string wait;
};

// The values of one access restriction. isTarget "1" makes it a rule on the
// destination of a proxy request instead of on the peer.
struct AccessRestrictionValues {
  std::string name;
  std::string ownHost;
  std::string ownPort;
  std::string remHost;
  std::string remPort;
  std::string enable;
  std::string allow;
  std::string isTarget;
};

// Proxy servers.
bool ValidateProxyServer(const std::string& name, const std::string& host,
                         const std::string& port);
// Why a login is refused ("A user needs a password", "A password needs a
// user"), or an empty text for a whole login or none. The command line and
// the settings reader both ask before adding or changing a proxy server.
std::string ProxyLoginFault(const std::string& user, const std::string& pass);
// Index of the new item, or -1 after a logged name or port conflict.
int AddProxyServer(const ProxyServerValues& values);
// Overwrites the item named oldName; false after a logged refusal.
bool ChangeProxyServer(const std::string& oldName, const ProxyServerValues& values);

// Port mappers.
bool ValidatePortMapper(const std::string& name, const std::string& ownHost,
                        const std::string& ownPort, const std::string& remHost,
                        const std::string& remPort);
int AddPortMapper(const PortMapperValues& values);
bool ChangePortMapper(const std::string& oldName, const PortMapperValues& values);

// Domain resolvers. Names are domains and arrive lower-cased.
bool ValidateDomainResolver(const std::string& name);
int AddDomainResolver(const DomainResolverValues& values);
bool ChangeDomainResolver(const std::string& oldName, const DomainResolverValues& values);

// Access restrictions. The own host must be an IP address or a subnet in
// prefix form ("10.0.0.0/8", "fd00::/8"); the remote host may also be a
// domain name (RFC 1123 host name). Anything else could never match a peer.
// The changes themselves run through RunOnMainThread.
bool ValidateAccessRestriction(const std::string& name, const std::string& ownHost,
                               const std::string& ownPort, const std::string& remHost,
                               const std::string& remPort);
// Position of the rule that -before names, or -1. Rule names clash without
// regard to case, so they are looked up that way here too.
int FindRulePlace(const std::string& before);
// Appends the rule, or inserts it before the rule named before when that is
// not empty (the caller has made sure it exists). Index of the new rule or -1.
int NewAccessRestriction(const AccessRestrictionValues& values,
                         const std::string& before = std::string());
bool EditAccessRestriction(const std::string& oldName, const AccessRestrictionValues& values);
// Moves the rule named name to the place before the rule named before, the
// others keeping their order. False, after a logged refusal, when either is
// not a rule.
bool MoveAccessRestriction(const std::string& name, const std::string& before);

// While one is alive, adding an access restriction checks its name and
// values against an index of the items instead of walking every registry,
// with the same outcome and messages: reading a settings file with
// thousands of rules takes linear time, not quadratic. Meant for a run of
// adds at the end of the registries; any other change made meanwhile
// (a change, a move, an insertion before a rule) retires the index and the
// walk takes over again. Main thread only; an inner scope adds nothing.
class ConflictIndexScope {
 public:
  ConflictIndexScope();
  ~ConflictIndexScope();
  ConflictIndexScope(const ConflictIndexScope&) = delete;
  ConflictIndexScope& operator=(const ConflictIndexScope&) = delete;

 private:
  bool owner_ = false;
};

// True for a text that can name a host: RFC 1123 labels (letters, digits,
// inner hyphens, 1 to 63 characters) joined by dots, at most 253 characters,
// one trailing dot allowed, and not all-numeric in its last label (that would
// be an address spelling such as "127.1").
bool IsHostNameText(const std::string& text);

// The encryption words "tls10" to "tls13" as 1 to 4; every other word 0.
int SecureFromWord(const std::string& word);
// Back again for -edit: "none" for 0, else "tls1" followed by value - 1.
std::string SecureWord(int value);

}  // namespace qv
