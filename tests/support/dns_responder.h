// A small DNS responder on a loopback address for tests, and a builder for
// the answers it sends. Never used with anything but 127.0.0.x or ::1.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"

namespace qv::test {

using Bytes = std::vector<uint8_t>;

// What the responder saw of one query.
struct DnsQueryInfo {
  Bytes bytes;
  uint16_t id = 0;
  uint8_t flags = 0;    // third header byte (QR, opcode, AA, TC, RD)
  std::string name;     // dotted, as asked
  uint16_t type = 0;
  uint16_t qclass = 0;
  net::Endpoint from;
};

// Builds an answer to a query. Record owner names are compression pointers
// to the question name, as real servers write them.
class DnsReply {
 public:
  enum Section { kAnswer = 0, kAuthority = 1, kAdditional = 2 };

  explicit DnsReply(const DnsQueryInfo& query);
  DnsReply& Id(uint16_t id);
  DnsReply& Rcode(int rcode);
  DnsReply& Question(const std::string& name, uint16_t type);
  DnsReply& Record(Section section, uint16_t type, const Bytes& rdata);
  DnsReply& A(Section section, const std::string& ipv4);
  DnsReply& AAAA(Section section, const std::string& ipv6);
  DnsReply& Cname(Section section, const std::string& target);
  Bytes Build() const;

 private:
  uint16_t id_;
  uint8_t flags_;
  int rcode_ = 0;
  std::string qname_;
  uint16_t qtype_;
  uint16_t qclass_;
  std::vector<Bytes> records_[3];
};

// Encodes a dotted name as uncompressed labels.
Bytes EncodeDnsName(const std::string& name);

// Listens on one UDP address and answers each query through the handler,
// which returns the datagrams to send back, each from the listening socket
// or from another socket on the same address (another source port) or on
// another loopback address with the same port.
class DnsResponder {
 public:
  struct Send {
    Bytes bytes;
    enum From { kSelf, kOtherPort, kOtherAddress } from = kSelf;
    // The sender of this query gets it; null: the sender of the query at hand.
    const DnsQueryInfo* to = nullptr;
  };
  using Handler = std::function<std::vector<Send>(const DnsQueryInfo&)>;

  // Binds ip:port (port 0: the system picks). ok() tells whether it worked;
  // bind_error() gives errno when it did not.
  DnsResponder(const std::string& ip, uint16_t port, Handler handler);
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  bool ok() const { return socket_.valid(); }
  int bind_error() const { return bind_error_; }
  uint16_t port() const { return port_; }
  int queries() const { return queries_.load(); }
  // The queries seen so far.
  std::vector<DnsQueryInfo> seen() const;

 private:
  void Run();
  void Reply(const DnsQueryInfo& query, const Send& send);

  std::string ip_;
  Handler handler_;
  net::Socket socket_;
  net::Socket stop_read_;
  net::Socket stop_write_;
  uint16_t port_ = 0;
  int bind_error_ = 0;
  std::atomic<int> queries_{0};
  mutable std::mutex mu_;
  std::vector<DnsQueryInfo> seen_;
  std::thread thread_;
};

// Handler shortcut: answers every query with the datagram built by make.
DnsResponder::Handler AnswerWith(std::function<Bytes(const DnsQueryInfo&)> make);

}  // namespace qv::test
