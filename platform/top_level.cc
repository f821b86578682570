// Top-level error report through the terminate handler.
#include "platform/top_level.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

namespace qv {

std::string FormatTopLevelReport(std::string_view type_name, std::string_view message,
                                 std::string_view trace) {
  std::string out = "[" + std::string(type_name) + "] Exception: ";
  for (char c : message) {
    if (c == '\r') continue;
    out += (c == '\n') ? ' ' : c;
  }
  if (!trace.empty()) {
    out += " | Stack trace:\r\n";
    out += trace;
  }
  return out;
}

namespace {

std::terminate_handler g_previous_handler = nullptr;

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                &std::free);
  return (status == 0 && d) ? std::string(d.get()) : std::string(name);
}

// One frame of backtrace_symbols: "file(mangled+0x12) [0xaddr]", with the
// function name demangled where there is one.
std::string DescribeFrame(const char* symbol) {
  std::string text(symbol);
  const size_t open = text.find('(');
  const size_t plus = text.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return text;
  const std::string mangled = text.substr(open + 1, plus - open - 1);
  return text.substr(0, open + 1) + Demangle(mangled.c_str()) + text.substr(plus);
}

std::string ThrowSiteTrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  if (n <= 0) return {};
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  if (!symbols) return {};
  // The first frames are this handler and the C++ runtime's terminate and
  // throw routines: skip up to the end of the first run of runtime frames.
  const auto in_runtime = [&](int i) {
    const std::string s(symbols.get()[i]);
    const std::string file = s.substr(0, s.find('('));
    for (const char* lib : {"libstdc++", "libgcc_s", "libasan", "libubsan", "libc++"}) {
      if (file.find(lib) != std::string::npos) return true;
    }
    return false;
  };
  int first = 1;
  while (first < n && !in_runtime(first)) ++first;
  while (first < n && in_runtime(first)) ++first;
  if (first >= n) first = 1;
  std::string out;
  for (int i = first; i < n; ++i) {
    if (!out.empty()) out += "\r\n";
    out += DescribeFrame(symbols.get()[i]);
  }
  return out;
}

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;  // Nothing is left to report a console failure to.
    done += static_cast<size_t>(n);
  }
}

// A terminal or a journal stream usually takes both outputs.
bool SameFile(int a, int b) {
  struct stat x {}, y {};
  return fstat(a, &x) == 0 && fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

std::atomic<void (*)()> g_flush{nullptr};

[[noreturn]] void OnTerminate() {
  std::exception_ptr error = std::current_exception();
  if (!error) {
    // terminate() for reasons other than an exception keeps its usual form.
    if (g_previous_handler) g_previous_handler();
    std::abort();
  }
  const std::string trace = ThrowSiteTrace();
  const std::type_info* type = abi::__cxa_current_exception_type();
  const std::string type_name = type ? Demangle(type->name()) : "unknown";
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  // Lines already written by the program come first.
  if (void (*flush)() = g_flush.load()) flush();
  std::fflush(stdout);
  std::fflush(stderr);
  const std::string report = FormatTopLevelReport(type_name, message, trace) + "\n";
  WriteAll(STDOUT_FILENO, report);
  // Standard error too, where scripts look for the reason of a failure;
  // once only where both are one file.
  if (!SameFile(STDOUT_FILENO, STDERR_FILENO)) WriteAll(STDERR_FILENO, report);
  _exit(1);
}

}  // namespace

void SetTopLevelFlush(void (*flush)()) { g_flush.store(flush); }

int RunWithTopLevelHandler(const std::function<int()>& body) {
  g_previous_handler = std::set_terminate(OnTerminate);
  const int code = body();
  std::set_terminate(g_previous_handler);
  return code;
}

}  // namespace qv
