// Running a change to shared state on the main thread.
#pragma once

#include <functional>

namespace qv {

// True on the thread that started the process.
bool IsMainThread();

// Runs procedure at once when called on the main thread. The main loop
// services no queue of work, so a call from any other thread could only wait
// forever: it throws std::logic_error instead and runs nothing.
void RunOnMainThread(const std::function<void()>& procedure);

}  // namespace qv
