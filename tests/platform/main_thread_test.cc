// The main-thread facility: runs at once on the main thread, refuses (never
// waits forever) on any other.
#include "platform/main_thread.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace qv {
namespace {

TEST(MainThreadTest, RunsAtOnceOnTheMainThread) {
  ASSERT_TRUE(IsMainThread());
  int runs = 0;
  RunOnMainThread([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(MainThreadTest, RefusesOtherThreads) {
  int runs = 0;
  bool refused = false;
  std::thread other([&] {
    try {
      RunOnMainThread([&] { ++runs; });
    } catch (const std::logic_error&) {
      refused = true;
    }
  });
  other.join();
  EXPECT_TRUE(refused);
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace qv
