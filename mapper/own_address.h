// Tells whether a port mapper's remote is the mapper's own listening address,
// which would make every datagram or connection come back to it for ever.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

// True when ownHost:ownPort (the listening side) receives what is sent to
// remoteHost:remotePort: the same address by value, or a listener on every
// address of a family and a remote that is one of this host's addresses (a
// loopback or any-address remote included). A remote that is no IP address
// (a domain) is never the listener.
bool MapsOntoItself(const std::string& ownHost, int32_t ownPort, const std::string& remoteHost,
                    int32_t remotePort);

// For the add and change operations: logs "[Main] Port mapper remote is its
// own listening address: " + host:port and returns false when the remote is
// the listener; true otherwise. Ports are the decimal texts of the commands.
bool CheckMapperRemote(const std::string& ownHost, const std::string& ownPort,
                       const std::string& remoteHost, const std::string& remotePort);

}  // namespace qv
