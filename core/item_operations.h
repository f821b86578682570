// Validating, adding and changing items of the four kinds. The command line
// and the settings reader both go through these, so a hand-edited file meets
// the same checks as a typed command. Every parameter is a text as typed or
// read; the operations convert it and apply their own defaults.
//
// Main thread only, before any server runs: the registries are not locked.
#pragma once

#include <string>

namespace qv {

// Proxy servers.
bool ValidateProxyServer(const std::string& name, const std::string& host,
                         const std::string& port);
// Index of the new item, or -1 after a logged name or port conflict.
int AddProxyServer(const std::string& name, const std::string& host, const std::string& port,
                   const std::string& isFive, const std::string& isFour,
                   const std::string& isHTTP, const std::string& user,
                   const std::string& pass, const std::string& secure,
                   const std::string& enable, const std::string& queue,
                   const std::string& limit, const std::string& buffer,
                   const std::string& wait);
bool ChangeProxyServer(const std::string& oldName, const std::string& name,
                       const std::string& host, const std::string& port,
                       const std::string& isFive, const std::string& isFour,
                       const std::string& isHTTP, const std::string& user,
                       const std::string& pass, const std::string& secure,
                       const std::string& enable, const std::string& queue,
                       const std::string& limit, const std::string& buffer,
                       const std::string& wait);

// Port mappers. The remote host is an IP address or a domain.
bool ValidatePortMapper(const std::string& name, const std::string& ownHost,
                        const std::string& ownPort, const std::string& remHost,
                        const std::string& remPort);
int AddPortMapper(const std::string& name, const std::string& ownHost,
                  const std::string& ownPort, const std::string& remHost,
                  const std::string& remPort, const std::string& isTCP,
                  const std::string& isUDP, const std::string& secure,
                  const std::string& enable, const std::string& queue,
                  const std::string& limit, const std::string& buffer,
                  const std::string& wait);
bool ChangePortMapper(const std::string& oldName, const std::string& name,
                      const std::string& ownHost, const std::string& ownPort,
                      const std::string& remHost, const std::string& remPort,
                      const std::string& isTCP, const std::string& isUDP,
                      const std::string& secure, const std::string& enable,
                      const std::string& queue, const std::string& limit,
                      const std::string& buffer, const std::string& wait);

// Domain resolvers. Names are domains and arrive lower-cased.
bool ValidateDomainResolver(const std::string& name);
int AddDomainResolver(const std::string& name, const std::string& isFour,
                      const std::string& enable, const std::string& wait);
bool ChangeDomainResolver(const std::string& oldName, const std::string& name,
                          const std::string& isFour, const std::string& enable,
                          const std::string& wait);

// Access restrictions. The change itself runs through RunOnMainThread.
bool ValidateAccessRestriction(const std::string& name, const std::string& ownHost,
                               const std::string& ownPort, const std::string& remHost,
                               const std::string& remPort);
int NewAccessRestriction(const std::string& AName, const std::string& AOwnHost,
                         const std::string& AOwnPort, const std::string& ARemHost,
                         const std::string& ARemPort, const std::string& AEnable,
                         const std::string& AAllow);
bool EditAccessRestriction(const std::string& oldName, const std::string& AName,
                           const std::string& AOwnHost, const std::string& AOwnPort,
                           const std::string& ARemHost, const std::string& ARemPort,
                           const std::string& AEnable, const std::string& AAllow);

// The encryption words "tls10" to "tls13" as 1 to 4; every other word 0.
int SecureFromWord(const std::string& word);
// Back again for -edit: "none" for 0, else "tls1" followed by value - 1.
std::string SecureWord(int value);

}  // namespace qv
