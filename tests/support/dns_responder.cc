// Loopback DNS responder for tests.
#include "tests/support/dns_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::test {

namespace {

// Answers DNS queries on a loopback UDP socket from a background thread, and builds replies byte
// by byte in network order. Run receives a datagram, ParseQuery splits it into a DnsQueryInfo, the
// query is counted and recorded, and the handler returns the datagrams that Reply sends. DnsReply
// starts from such a query, takes chained changes and yields the bytes in Build. The record of
// queries is shared with other threads under mu_, and a byte in the stop pipe ends the loop.
void Put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xFF));
}

// Big-endian read: bytes 0x01 0x2C give 300. The caller must have checked that at + 1 lies inside
// the message.
uint16_t Get16(const Bytes& m, size_t at) {
  return static_cast<uint16_t>((m[at] << 8) | m[at + 1]);
}

// Fills an endpoint for a loopback text; false for anything else.
bool LoopbackEndpoint(const std::string& ip, uint16_t port, net::Endpoint& ep) {
  ep = net::Endpoint{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ep.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ep.storage);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return false;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    ep.length = sizeof(sockaddr_in);
    return true;
  }
  if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return false;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    ep.length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Another 127.x address than the one given.
std::string OtherLoopback(const std::string& ip) {
  return ip == "127.0.0.2" ? "127.0.0.3" : "127.0.0.2";
}

net::Socket BoundSocket(const std::string& ip, uint16_t port, int& error) {
  net::Endpoint ep;
  if (!LoopbackEndpoint(ip, port, ep)) {
    // No system call has failed here, so the error code is set by hand.
    error = EINVAL;
    return net::Socket();
  }
  net::Socket s(::socket(ep.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid() || ::bind(s.fd(), ep.addr(), ep.length) != 0) {
    // errno is saved before s is destroyed on return, since closing a descriptor may change it.
    error = errno;
    return net::Socket();
  }
  return s;
}

// Reads the uncompressed question of a query; false when it is not one.
bool ParseQuery(DnsQueryInfo& q) {
  const Bytes& m = q.bytes;
  if (m.size() < 12) return false;
  q.id = Get16(m, 0);
  q.flags = m[2];
  size_t pos = 12;
  std::string name;
  while (pos < m.size() && m[pos] != 0) {
    const size_t len = m[pos];
    // Labels are a length byte and that many characters, so 1 a 2 b c 0 reads as "a.bc". A length
    // above 63 has one of the top bits that mark compression pointers, which are not followed
    // here.
    if (len > 63 || pos + 1 + len > m.size()) return false;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(&m[pos + 1]), len);
    pos += 1 + len;
  }
  // Five bytes must remain: the zero that ends the name, two of type and two of class. This also
  // refuses a name that ran to the end of the datagram without its zero.
  if (pos + 5 > m.size()) return false;
  q.name = name;
  q.type = Get16(m, pos + 1);
  q.qclass = Get16(m, pos + 3);
  return true;
}

}  // namespace

// "a.bc" becomes 1 a 2 b c 0, and an empty name just the 0. A trailing dot adds no empty label,
// because start then equals the size and the loop ends.
Bytes EncodeDnsName(const std::string& name) {
  Bytes out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
               name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

// 0x80 marks a response, and bit 0x01 copies the query's recursion-desired flag: 0x01 in gives
// 0x81 out.
DnsReply::DnsReply(const DnsQueryInfo& query)
    : id_(query.id),
      flags_(static_cast<uint8_t>(0x80 | (query.flags & 0x01))),
      qname_(query.name),
      qtype_(query.type),
      qclass_(query.qclass) {}

DnsReply& DnsReply::Id(uint16_t id) {
  id_ = id;
  return *this;
}

DnsReply& DnsReply::Rcode(int rcode) {
  rcode_ = rcode;
  return *this;
}

DnsReply& DnsReply::Question(const std::string& name, uint16_t type) {
  qname_ = name;
  qtype_ = type;
  return *this;
}

// The class is fixed at 1 (IN). Since the owner is a pointer, a later call to Question also
// changes the owner of records added before it. Each section has its own list, so records may be
// added in any section order.
DnsReply& DnsReply::Record(Section section, uint16_t type, const Bytes& rdata) {
  Bytes r = {0xC0, 0x0C};  // owner: the question name at offset 12
  Put16(r, type);
  Put16(r, 1);
  r.insert(r.end(), {0, 0, 0x0E, 0x10});  // TTL 3600
  Put16(r, static_cast<uint16_t>(rdata.size()));
  r.insert(r.end(), rdata.begin(), rdata.end());
  records_[section].push_back(std::move(r));
  return *this;
}

DnsReply& DnsReply::A(Section section, const std::string& ipv4) {
  Bytes rdata(4);
  inet_pton(AF_INET, ipv4.c_str(), rdata.data());
  return Record(section, 1, rdata);
}

DnsReply& DnsReply::AAAA(Section section, const std::string& ipv6) {
  Bytes rdata(16);
  inet_pton(AF_INET6, ipv6.c_str(), rdata.data());
  return Record(section, 28, rdata);
}

DnsReply& DnsReply::Cname(Section section, const std::string& target) {
  return Record(section, 5, EncodeDnsName(target));
}

Bytes DnsReply::Build() const {
  Bytes m;
  Put16(m, id_);
  m.push_back(flags_);
  // Only four bits hold the code: Rcode(3) gives 0x83.
  m.push_back(static_cast<uint8_t>(0x80 | (rcode_ & 0x0F)));  // RA, rcode
  Put16(m, 1);
  // The counts are the only thing that separates the sections on the wire, so the records below
  // must follow in this same order: answer, authority, additional.
  for (const auto& section : records_) Put16(m, static_cast<uint16_t>(section.size()));
  const Bytes name = EncodeDnsName(qname_);
  m.insert(m.end(), name.begin(), name.end());
  Put16(m, qtype_);
  Put16(m, qclass_);
  for (const auto& section : records_) {
    for (const Bytes& r : section) m.insert(m.end(), r.begin(), r.end());
  }
  return m;
}

DnsResponder::DnsResponder(const std::string& ip, uint16_t port, Handler handler)
    : ip_(ip), handler_(std::move(handler)) {
  socket_ = BoundSocket(ip, port, bind_error_);
  if (!socket_.valid()) return;
  // With port 0 the real number is known only after the bind, so it is read back from the socket.
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  ::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&local), &local_len);
  port_ = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                                            : reinterpret_cast<sockaddr_in&>(local).sin_port);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    bind_error_ = errno;
    // ok() looks at this socket, so a failed pipe must close it to be reported as a failure.
    socket_.Close();
    return;
  }
  stop_read_ = net::Socket(fds[0]);
  stop_write_ = net::Socket(fds[1]);
  // Started last, because Run uses the sockets, the port and the handler at once.
  thread_ = std::thread([this] { Run(); });
}

DnsResponder::~DnsResponder() {
  if (thread_.joinable()) {
    // The byte wakes poll in Run. The join has to finish before the members that the thread uses
    // are destroyed.
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_write_.fd(), &byte, 1);
    thread_.join();
  }
}

std::vector<DnsQueryInfo> DnsResponder::seen() const {
  std::scoped_lock lock(mu_);
  return seen_;
}

void DnsResponder::Run() {
  Bytes buffer(65536);
  for (;;) {
    pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {stop_read_.fd(), POLLIN, 0}};
    // Bounded: a responder nobody talks to for half a minute gives up.
    const int ready = ::poll(fds, 2, 30000);
    if (ready < 0 && errno == EINTR) continue;
    // Time-out, poll error and stop byte all end the thread. The stop byte is looked at before the
    // socket, so waiting queries do not delay shutdown.
    if (ready <= 0 || (fds[1].revents & POLLIN) != 0) return;
    DnsQueryInfo q;
    socklen_t len = sizeof q.from.storage;
    const ssize_t n = ::recvfrom(socket_.fd(), buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&q.from.storage), &len);
    if (n < 0) continue;
    q.from.length = len;
    q.bytes.assign(buffer.begin(), buffer.begin() + n);
    // A datagram that does not parse is neither counted, recorded nor answered.
    if (!ParseQuery(q)) continue;
    // Raised before the query is stored, so queries() can briefly be one ahead of seen().
    ++queries_;
    {
      std::scoped_lock lock(mu_);
      seen_.push_back(q);
    }
    // The lock is released by now, so a handler may call seen() without deadlock.
    for (const Send& send : handler_(q)) Reply(q, send);
  }
}

void DnsResponder::Reply(const DnsQueryInfo& query, const Send& send) {
  const net::Socket* from = &socket_;
  net::Socket other;
  int error = 0;
  if (send.from == Send::kOtherPort) {
    // The listening socket still holds its own port, so the system has to pick a different one.
    // The extra socket lives until this call returns.
    other = BoundSocket(ip_, 0, error);
    from = &other;
  } else if (send.from == Send::kOtherAddress) {
    if (ip_.find(':') != std::string::npos) return;  // ::1 is the only IPv6 loopback
    other = BoundSocket(OtherLoopback(ip_), port_, error);
    from = &other;
  }
  if (!from->valid()) return;
  // A handler that sets send.to must keep that query alive until the datagram is sent.
  const net::Endpoint& to = send.to != nullptr ? send.to->from : query.from;
  ::sendto(from->fd(), send.bytes.data(), send.bytes.size(), 0, to.addr(), to.length);
}

DnsResponder::Handler AnswerWith(std::function<Bytes(const DnsQueryInfo&)> make) {
  return [make = std::move(make)](const DnsQueryInfo& q) {
    return std::vector<DnsResponder::Send>{{make(q), DnsResponder::Send::kSelf}};
  };
}

}  // namespace qv::test
