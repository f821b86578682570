// Holders under concurrent use.
#include "platform/thread_safe.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qv {
namespace {

// Four threads add while a fifth keeps taking the counter back to zero; a second test sets and
// reads the holders on one thread.
TEST(ThreadSafeInt64, ConcurrentAddsAndExchangesLoseNothing) {
  TIdThreadSafeInt64 counter;
  std::atomic<int64_t> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) counter.Add(1);
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 1000; ++i) taken += counter.ExchangeZero();
  });
  for (auto& t : threads) t.join();
  // What was taken plus what remains must be 4 * 100000 = 400000; an add lost between reading and
  // zeroing would be missing here.
  EXPECT_EQ(taken + counter.Get(), 400000);
}

TEST(ThreadSafeValue, StartsEmptyAndHoldsLastSet) {
  TIdThreadSafeString s;
  TIdThreadSafeInteger i;
  TIdThreadSafeBoolean b;
  EXPECT_EQ(s.Get(), "");
  EXPECT_EQ(i.Get(), 0);
  EXPECT_FALSE(b.Get());
  s.Set("abc");
  i.Set(-7);
  b.Set(true);
  EXPECT_EQ(s.Get(), "abc");
  EXPECT_EQ(i.Get(), -7);
  EXPECT_TRUE(b.Get());
}

}  // namespace
}  // namespace qv
