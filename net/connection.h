// One TCP connection with its input buffer and optional TLS: the IO handler
// that protocol code reads from and writes to.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/socket.h"

typedef struct ssl_st SSL;

namespace qv::net {

class TlsContext;

enum class WorkMode { Read, Write };

// Not thread-safe: one worker owns a connection. The one exception is
// Interrupt(), which any thread may call to wake and end the owner's waits.
// The descriptor is non-blocking; every wait is a poll() on it. It stays open
// (shut down) after Disconnect() and is closed by the destructor, so that an
// Interrupt() from another thread never reaches a reused descriptor number.
class Connection {
 public:
  static constexpr size_t kMaxLineLength = 16384;
  static constexpr size_t kDefaultChunk = 65536;
  // Kernel pipe of a spliced relay: bytes moved per system call in bulk.
  static constexpr size_t kSplicePipeSize = 256 * 1024;
  // A read that fills its whole chunk of at least this much means bulk.
  static constexpr size_t kBulkRead = 1024;

  explicit Connection(Socket socket);
  // A non-blocking socket whose peer is already known (from accept or
  // connect): saves asking the system again.
  Connection(Socket socket, const Endpoint& peer);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return socket_.fd(); }
  IPVersion family() const;
  std::string PeerIP() const { return peer_ip_; }
  uint16_t PeerPort() const { return peer_port_; }
  std::string LocalIP() const;
  uint16_t LocalPort() const;

  // --- TLS ---
  bool IsTls() const { return ssl_ != nullptr; }
  // Leaves pass-through mode: runs the server handshake now, bounded by the
  // receive time-out. Throws NetError; the connection is closed then.
  void StartTlsServer(const TlsContext& ctx);
  // Client handshake. sni_host non-empty: sent as SNI and, when verify_name,
  // the certificate must be valid for that name (an IP text: for that
  // address). Throws NetError; the connection is closed then. With watch set
  // (the client this connection serves), the handshake ends with NotConnected
  // once that client is gone for good, as ConnectTcp's wait does.
  void StartTlsClient(const TlsContext& ctx, const std::string& sni_host, bool verify_name,
                      const Connection* watch = nullptr);
  // Peeks at up to n plain bytes without consuming them, waiting at most
  // timeout_ms for the first; returns how many arrived (0 on time-out or close).
  size_t Peek(void* buf, size_t n, int timeout_ms);

  // --- reading (all throw ConnectionClosedGracefully, NotConnected or NetError) ---
  uint8_t ReadByte();
  void ReadBytes(void* buf, size_t n);
  std::string ReadString(size_t n);
  // A line ending in LF (a CR before it is dropped); LineTooLong beyond max.
  std::string ReadLn(size_t max = kMaxLineLength);
  // Bytes up to a terminator, which is consumed and not returned.
  std::string ReadUntil(char terminator, size_t max = kMaxLineLength);

  // Reads once what the socket has, waiting at most timeout_ms (-1: no limit,
  // 0: no wait) for it. Returns the number of bytes added to the input buffer;
  // 0 on time-out or when the peer has closed (then PeerClosed() is true).
  size_t ReadFromSource(int timeout_ms);
  // True when bytes are buffered or arrive within timeout_ms (-1: no limit).
  bool WaitForData(int timeout_ms);

  size_t InputSize() const { return input_.size() - input_pos_; }
  // Moves at most max buffered bytes out of the input buffer.
  std::string TakeInput(size_t max = SIZE_MAX);
  void TakeInput(std::string& out, size_t max = SIZE_MAX);
  // Writes at most max buffered bytes to `to` straight from the input buffer
  // and consumes them; returns how many. Bytes stay buffered when the write
  // throws.
  size_t PassInput(Connection& to, size_t max = SIZE_MAX);
  // Moves at most max bytes to `to`: what is buffered, or else what one read
  // without waiting brings, written straight from the read buffer (no copy
  // into the input buffer on plain sockets). Once a plain connection shows
  // bulk traffic (a read fills a whole chunk) towards a plain one, the bytes
  // go socket to socket through a kernel pipe and never enter the program;
  // on_receive then gets a null data pointer with the count. Returns how
  // many; 0 when nothing arrived (PeerClosed() tells a close). The work
  // events fire as usual.
  size_t RelayTo(Connection& to, size_t max = SIZE_MAX);
  // The last RelayTo read all it asked for: more is likely waiting.
  bool LastRelayFull() const { return last_relay_full_; }

  // --- writing ---
  // Writes everything or throws. Raises the work event with the byte count.
  void Write(const void* data, size_t n);
  void Write(std::string_view data) { Write(data.data(), data.size()); }
  void WriteLn(std::string_view line);  // line + CR LF

  // --- state ---
  // Open on our side, and either the peer has not closed or bytes it sent
  // are still buffered.
  bool Connected() const;
  bool PeerClosed() const { return peer_closed_; }
  // Throws ConnectionClosedGracefully when the peer has closed and nothing is
  // buffered; NotConnected when closed on our side.
  void CheckForDisconnect() const;
  // Closes on our side (sends close_notify first under TLS).
  void Disconnect();
  // Ends our sending side only (close_notify first under TLS): the peer reads
  // an end of data, and what it still sends can be read. Once only.
  void CloseWrite();
  bool WriteClosed() const { return write_closed_; }
  // Closes after a final answer to a peer that may still be sending: our
  // side is shut for writing first, then what the peer sends is read and
  // dropped until it closes too (at most max_ms and max_bytes). A plain
  // close with unread bytes would reset the connection, and a reset can
  // destroy the answer before the peer reads it. Plain sockets only; under
  // TLS it is an ordinary Disconnect.
  void DisconnectLingering(int max_ms, size_t max_bytes);
  // From any thread: shuts the socket down so the owner's reads and waits end.
  // Afterwards Connected() is false and reads and writes throw NotConnected.
  void Interrupt();
  bool Interrupted() const { return interrupted_.load(); }

  // Bound for each blocking read and the TLS handshake; 0: none. Expiry
  // throws NetError("Read timed out.").
  void SetReceiveTimeout(int ms);  // 0: none
  // One moment by which every blocking read (ReadByte ... ReadLn), the TLS
  // handshake and Peek must be done, whatever the receive time-out says:
  // a client trickling one byte at a time cannot stretch it. Expiry throws
  // HandshakeTimedOut. Relay reads (ReadFromSource, RelayTo) ignore it.
  void SetDeadline(std::chrono::steady_clock::time_point when) { deadline_ = when; }
  void ClearDeadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }
  // The deadline `seconds` from now; 0 or less: none.
  void SetDeadlineAfter(int seconds) {
    if (seconds > 0)
      deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    else
      ClearDeadline();
  }
  bool HasDeadline() const { return deadline_ != std::chrono::steady_clock::time_point::max(); }
  std::chrono::steady_clock::time_point Deadline() const { return deadline_; }
  // Bytes that came into the input buffer so far (plain bytes under TLS).
  uint64_t BytesReceived() const { return bytes_received_; }
  // Bound for each wait of a write on a peer that does not read; 0: none.
  // Expiry throws NetError("Write timed out.", ETIMEDOUT).
  void SetWriteTimeout(int ms) { write_timeout_ms_ = ms > 0 ? ms : 0; }
  // While a write waits, an error or hang-up of partner (the other end of a
  // tunnel) ends the wait with that error; nullptr: none. The owner of both
  // sets it and clears it before either goes away.
  void SetWritePartner(const Connection* partner) { write_partner_ = partner; }
  // Largest single read from the socket (0: the default); reads are further
  // capped at 64 KiB, the size of the per-thread read buffer.
  void SetRecvChunk(size_t n) {
    recv_chunk_ = n ? n : kDefaultChunk;
    recv_chunk_set_ = n != 0;
  }
  // Largest single send (0: whole writes).
  void SetSendChunk(size_t n) { send_chunk_ = n; }

  // Work event: after every write (Write mode) and socket read (Read mode).
  std::function<void(WorkMode, int64_t)> on_work;
  // Receive hook: every block of plain bytes read from the socket.
  std::function<void(const char*, size_t)> on_receive;

 private:
  friend class TunnelIo;  // the event loops' non-blocking relay steps

  void Fill(size_t need);  // blocks until InputSize() >= need
  // When the next blocking read must give up: the receive time-out from
  // now or the deadline, whichever comes first; max() for never.
  std::chrono::steady_clock::time_point ReadLimit(bool& by_deadline) const;
  // Plain sockets with first_n > 0: fills first, then buf, in one read.
  size_t RawRead(char* buf, size_t n, int timeout_ms, char* first = nullptr, size_t first_n = 0);
  void RawWrite(const char* data, size_t n);
  // One write without waiting: how much the socket (or TLS) took now. With
  // 0, `wait` tells what the socket must become for the write to go on
  // (POLLIN when TLS must read first). A TLS write that took nothing must be
  // tried again with the same bytes.
  size_t WriteSome(const char* data, size_t n, short& wait);
  SSL* NewSsl(const TlsContext& ctx);
  void Handshake(const TlsContext& ctx, bool server, const Connection* watch = nullptr);
  void Consume(size_t n);
  void Abandon();
  void CheckOpen() const;

  size_t SpliceTo(Connection& to, size_t max);
  // Waits until the socket takes more of a write, bounded by the write
  // time-out.
  void WaitWritable(short events);

  Socket socket_;
  SSL* ssl_ = nullptr;
  // Kernel pipe for bytes read from this connection and spliced on to
  // another, made once bulk traffic shows up.
  Socket pipe_read_;
  Socket pipe_write_;
  size_t piped_ = 0;  // bytes in the pipe, not yet passed on
  bool bulk_ = false;
  bool last_relay_full_ = false;
  // What the last read that found nothing waits for: POLLIN, or POLLOUT
  // when TLS must write first.
  short read_wait_ = 0;
  std::string input_;
  size_t input_pos_ = 0;
  bool peer_closed_ = false;
  bool closed_ = false;
  bool write_closed_ = false;
  std::atomic<bool> interrupted_{false};
  int receive_timeout_ms_ = 0;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  uint64_t bytes_received_ = 0;
  int write_timeout_ms_ = 0;
  const Connection* write_partner_ = nullptr;
  size_t recv_chunk_ = kDefaultChunk;
  bool recv_chunk_set_ = false;  // an explicit bound, kept by spliced reads too
  size_t send_chunk_ = 0;  // 0: whole writes
  std::string peer_ip_;
  uint16_t peer_port_ = 0;
};

// A non-blocking pipe sized for splicing (kSplicePipeSize); false when the
// system has none to give.
bool OpenSplicePipe(Socket& read_end, Socket& write_end);

// For a wait that also polls a watched client's descriptor (asking for no
// event): true when that client is gone for good, interrupted by the server
// or with an error or a hang-up (both directions shut) in revents. A
// half-close is no reason: the client may well wait for the answer to what
// it already sent. False without a watched client.
bool WatchEnded(const Connection* watch, short revents);

// Waits until a or b has buffered bytes or its socket is readable (or
// closed), at most timeout_ms (-1: no limit). Bit 1: a, bit 2: b; 0 on time-out.
int WaitReadable(Connection& a, Connection& b, int timeout_ms);

}  // namespace qv::net
