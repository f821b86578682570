// The IO handler on a loopback pair: buffered reads, lines, hooks, waits.
#include "net/connection.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp_client.h"
#include "tests/support/net_fixture.h"

namespace qv::net {
namespace {

using namespace std::string_literals;
using qv::test::TestClient;
using qv::test::TestListener;

// Our Connection on one end, a blocking test client on the other.
struct Pair {
  TestListener listener;
  std::unique_ptr<Connection> conn =
      ConnectTcp("127.0.0.1", listener.port(), IPVersion::V4, 5000);
  std::unique_ptr<TestClient> peer = listener.Accept();
  Pair() { conn->SetReceiveTimeout(5000); }  // a fault fails instead of hanging
};

TEST(ConnectionTest, ReadsBytesAndStringsAcrossSegments) {
  Pair p;
  p.peer->Send("\x05");
  p.peer->Send("ab");
  p.peer->Send("cdef");
  EXPECT_EQ(p.conn->ReadByte(), 5);
  char two[2];
  p.conn->ReadBytes(two, 2);
  EXPECT_EQ(std::string(two, 2), "ab");
  EXPECT_EQ(p.conn->ReadString(4), "cdef");
  EXPECT_EQ(p.conn->InputSize(), 0u);
}

TEST(ConnectionTest, ReadsLinesAndFieldsUpToTheLimit) {
  Pair p;
  const std::string longest(Connection::kMaxLineLength, 'x');
  p.peer->Send("one\r\ntwo\n\nuser\0name\0"s + longest + "\r\n" + longest + "\n");
  EXPECT_EQ(p.conn->ReadLn(), "one");
  EXPECT_EQ(p.conn->ReadLn(), "two");
  EXPECT_EQ(p.conn->ReadLn(), "");
  EXPECT_EQ(p.conn->ReadUntil('\0'), "user");
  EXPECT_EQ(p.conn->ReadUntil('\0'), "name");
  EXPECT_EQ(p.conn->ReadLn(), longest);
  EXPECT_EQ(p.conn->ReadLn(), longest);
}

TEST(ConnectionTest, RefusesOverLongLinesAndFields) {
  struct Case {
    const char* name;
    std::string data;
    bool line;
  };
  const std::string over(Connection::kMaxLineLength + 1, 'y');
  const Case kCases[] = {
      {"line with LF", over + "\n", true},
      {"line without end", over + over, true},
      {"zero-terminated field", over + "\0"s, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.peer->Send(c.data);
    if (c.line)
      EXPECT_THROW(p.conn->ReadLn(), LineTooLong);
    else
      EXPECT_THROW(p.conn->ReadUntil('\0'), LineTooLong);
  }
}

TEST(ConnectionTest, PeerCloseIsGracefulOnlyOnceTheBufferIsEmpty) {
  Pair p;
  p.peer->Send("ab");
  p.peer->Close();
  EXPECT_EQ(p.conn->ReadByte(), 'a');
  EXPECT_EQ(p.conn->ReadFromSource(5000), 0u);  // sees the close
  EXPECT_TRUE(p.conn->PeerClosed());
  EXPECT_TRUE(p.conn->Connected());  // "b" is still buffered
  EXPECT_NO_THROW(p.conn->CheckForDisconnect());
  EXPECT_EQ(p.conn->ReadByte(), 'b');
  EXPECT_FALSE(p.conn->Connected());
  EXPECT_THROW(p.conn->CheckForDisconnect(), ConnectionClosedGracefully);
  try {
    p.conn->ReadByte();
    FAIL();
  } catch (const ConnectionClosedGracefully& e) {
    EXPECT_STREQ(e.what(), "Connection Closed Gracefully.");
  }
}

TEST(ConnectionTest, ReceiveTimeOutBoundsABlockingRead) {
  Pair p;
  p.conn->SetReceiveTimeout(50);
  try {
    p.conn->ReadByte();
    FAIL();
  } catch (const NetError& e) {
    EXPECT_STREQ(e.what(), "Read timed out.");
  }
  EXPECT_TRUE(p.conn->Connected());
}

TEST(ConnectionTest, DisconnectClosesOurSide) {
  Pair p;
  p.conn->Disconnect();
  EXPECT_FALSE(p.conn->Connected());
  EXPECT_TRUE(p.peer->WaitClosed());
  EXPECT_THROW(p.conn->Write("x"), NotConnected);
  EXPECT_THROW(p.conn->ReadByte(), NotConnected);
  EXPECT_THROW(p.conn->CheckForDisconnect(), NotConnected);
}

TEST(ConnectionTest, InterruptFromAnotherThreadEndsABlockedRead) {
  Pair p;
  p.conn->SetReceiveTimeout(0);  // no limit: only the interrupt can end it
  std::thread reader([&] { EXPECT_THROW(p.conn->ReadByte(), NotConnected); });
  p.conn->Interrupt();
  reader.join();
  EXPECT_FALSE(p.conn->Connected());
  EXPECT_TRUE(p.peer->WaitClosed());
}

TEST(ConnectionTest, HooksCountEveryByteReadAndWritten) {
  Pair p;
  int64_t read_work = 0, write_work = 0, writes = 0;
  std::string received;
  p.conn->on_receive = [&](const char* data, size_t n) { received.append(data, n); };
  p.conn->on_work = [&](WorkMode mode, int64_t n) {
    if (mode == WorkMode::Read) {
      read_work += n;
    } else {
      write_work += n;
      ++writes;
    }
  };
  const std::string payload(100000, 'z');
  p.peer->Send(payload);
  EXPECT_EQ(p.conn->ReadString(payload.size()), payload);
  EXPECT_EQ(received, payload);
  EXPECT_EQ(read_work, static_cast<int64_t>(payload.size()));

  p.conn->SetSendChunk(7);
  p.conn->Write("0123456789");
  p.conn->WriteLn("abc");
  EXPECT_EQ(write_work, 15);
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(p.peer->RecvExact(15), "0123456789abc\r\n");
}

TEST(ConnectionTest, PeekDoesNotConsume) {
  Pair p;
  unsigned char b[2] = {};
  EXPECT_EQ(p.conn->Peek(b, 2, 10), 0u);  // nothing yet
  p.peer->Send("\x16\x03rest");
  ASSERT_EQ(p.conn->Peek(b, 2, 5000), 2u);
  EXPECT_EQ(b[0], 0x16);
  EXPECT_EQ(b[1], 0x03);
  EXPECT_EQ(p.conn->ReadString(6), "\x16\x03rest");
}

TEST(ConnectionTest, WaitReadableWatchesTwoConnectionsAtOnce) {
  Pair a;
  Pair b;
  EXPECT_EQ(WaitReadable(*a.conn, *b.conn, 10), 0);
  b.peer->Send("x");
  EXPECT_EQ(WaitReadable(*a.conn, *b.conn, 5000), 2);
  EXPECT_EQ(b.conn->ReadFromSource(0), 1u);
  a.peer->Send("y");
  // b's byte is buffered: no wait at all, and a's socket is not consulted.
  EXPECT_EQ(WaitReadable(*a.conn, *b.conn, -1) & 2, 2);
  EXPECT_EQ(b.conn->TakeInput(), "x");
  EXPECT_EQ(WaitReadable(*a.conn, *b.conn, 5000), 1);
  EXPECT_TRUE(a.conn->WaitForData(0));
  EXPECT_EQ(a.conn->TakeInput(), "y");
  a.peer->Close();
  EXPECT_EQ(WaitReadable(*a.conn, *b.conn, 5000), 1);  // a close counts as readable
  EXPECT_FALSE(a.conn->WaitForData(0));
  EXPECT_TRUE(a.conn->PeerClosed());
}

TEST(ConnectionTest, TakeInputMovesAtMostTheAskedAmount) {
  Pair p;
  p.peer->Send("abcdef");
  for (int i = 0; i < 6 && p.conn->InputSize() < 6; ++i) p.conn->ReadFromSource(5000);
  EXPECT_EQ(p.conn->ReadByte(), 'a');
  std::string out;
  p.conn->TakeInput(out, 2);
  EXPECT_EQ(out, "bc");
  EXPECT_EQ(p.conn->TakeInput(), "def");
  EXPECT_EQ(p.conn->InputSize(), 0u);
}

// Bulk between plain connections goes socket to socket once a read fills a
// whole chunk: every byte arrives in order and every count is reported.
TEST(ConnectionTest, RelayToPassesBulkIntactAndCounted) {
  Pair from;
  Pair to;
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  int64_t read_count = 0;
  int64_t written = 0;
  size_t received = 0;
  from.conn->on_work = [&](WorkMode mode, int64_t n) {
    if (mode == WorkMode::Read) read_count += n;
  };
  from.conn->on_receive = [&](const char*, size_t n) { received += n; };
  to.conn->on_work = [&](WorkMode mode, int64_t n) {
    if (mode == WorkMode::Write) written += n;
  };
  std::thread sender([&] {
    from.peer->Send(data);
    from.peer->Close();
  });
  std::string got;
  std::thread receiver([&] { got = to.peer->RecvExact(data.size()); });
  for (int rounds = 0; rounds < 100000; ++rounds) {
    if (WaitReadable(*from.conn, *to.conn, 5000) == 0) break;
    if (from.conn->RelayTo(*to.conn, 65536) == 0 && from.conn->PeerClosed()) break;
  }
  sender.join();
  receiver.join();
  EXPECT_TRUE(got == data) << "relayed bytes differ";
  EXPECT_EQ(read_count, static_cast<int64_t>(data.size()));
  EXPECT_EQ(written, static_cast<int64_t>(data.size()));
  EXPECT_EQ(received, data.size());
}

// Bytes read and not yet written on must survive a write that blocks for
// longer than the quiet second after which idle memory is given back.
TEST(ConnectionTest, BytesWaitingBehindAStalledReaderStayIntact) {
  Pair from;
  Pair to;
  // Fill everything between `to` and its silent reader.
  const std::string filler(65536, 'f');
  size_t filled = 0;
  for (int i = 0; i < 10000; ++i) {
    const ssize_t n =
        ::send(to.conn->fd(), filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
  }
  ASSERT_GT(filled, 0u);
  std::string pattern(10000, '\0');  // below a whole chunk: the copying path
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>('a' + i % 26);
  from.peer->Send(pattern);
  std::atomic<size_t> relayed{0};
  std::thread relay([&] {
    size_t n = 0;
    while (n < pattern.size()) {
      if (WaitReadable(*from.conn, *to.conn, 5000) == 0) break;
      n += from.conn->RelayTo(*to.conn);
    }
    relayed = n;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));  // the write stays blocked
  const std::string got = to.peer->RecvExact(filled + pattern.size());
  relay.join();
  EXPECT_EQ(relayed.load(), pattern.size());
  EXPECT_TRUE(got.substr(filled) == pattern) << "bytes changed while the write waited";
}

// Resident pages in [low, high).
size_t ResidentPages(uintptr_t low, uintptr_t high) {
  const uintptr_t page = 4096;
  low &= ~(page - 1);
  high &= ~(page - 1);
  if (high <= low) return 0;
  std::vector<unsigned char> pages((high - low) / page);
  ::mincore(reinterpret_cast<void*>(low), high - low, pages.data());
  size_t n = 0;
  for (unsigned char c : pages) n += c & 1;
  return n;
}

uintptr_t StackLow() {
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  void* base = nullptr;
  size_t size = 0;
  pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  return reinterpret_cast<uintptr_t>(base);
}

[[gnu::noinline]] void TouchDeepStack() {
  volatile char deep[128 * 1024];
  for (size_t i = 0; i < sizeof deep; i += 512) deep[i] = 1;
}

// A quiet relay gives back the stack its thread only needed while busy (the
// pages below the waiting frame), and carries on as before once data comes.
TEST(ConnectionTest, QuietWaitReleasesTheStackBelowIt) {
  Pair a;
  Pair b;
  std::atomic<size_t> before{0};
  std::atomic<uintptr_t> low{0};
  std::atomic<uintptr_t> frame{0};
  std::atomic<int> ready{-1};
  std::thread relay([&] {
    TouchDeepStack();
    char here;
    const uintptr_t l = StackLow();
    // Well below this frame, so the wait's own pages do not count.
    const uintptr_t f = reinterpret_cast<uintptr_t>(&here) - 16 * 1024;
    before = ResidentPages(l, f);
    frame = f;
    low = l;
    ready = WaitReadable(*a.conn, *b.conn, -1);
  });
  while (low.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Past the quiet second (bounded, for a loaded machine).
  size_t during = before.load();
  for (int i = 0; i < 100 && during > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    during = ResidentPages(low.load(), frame.load());
  }
  EXPECT_EQ(ready.load(), -1);  // still waiting
  b.peer->Send("x");
  relay.join();
  EXPECT_EQ(ready.load(), 2);
  EXPECT_GE(before.load(), 16u);
  EXPECT_EQ(during, 0u) << "of " << before.load() << " pages before the wait";
  EXPECT_EQ(b.conn->ReadString(1), "x");
}

}  // namespace
}  // namespace qv::net
