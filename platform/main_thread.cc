// Running a change to shared state on the main thread.
#include "platform/main_thread.h"

#include <stdexcept>
#include <thread>

namespace qv {

namespace {
// Static initialisation runs on the thread that enters main().
const std::thread::id main_thread_id = std::this_thread::get_id();
}  // namespace

bool IsMainThread() { return std::this_thread::get_id() == main_thread_id; }

void RunOnMainThread(const std::function<void()>& procedure) {
  if (!IsMainThread()) {
    throw std::logic_error("Registry change attempted outside the main thread");
  }
  procedure();
}

}  // namespace qv
