/*
 * Logs a fatal error before the process ends, whether it comes through std::terminate or a direct
 * call to panic.
 */
#include "core/panic.hpp"

#include "core/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace corvane {
namespace {

std::terminate_handler previous_handler = nullptr;

std::string current_exception_text() {
  auto pointer = std::current_exception();
  if (!pointer) return "terminate called without an active exception";
  try {
    std::rethrow_exception(pointer);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

[[noreturn]] void log_panic_hook() {
  log::error("corvane", "panic: {}", current_exception_text());
  if (previous_handler) previous_handler();
  std::abort();
}

}  // namespace

void install_panic_hook() {
  auto previous = std::set_terminate(log_panic_hook);
  // A second install would otherwise save the hook as its own predecessor, and it would call
  // itself without end.
  if (previous != log_panic_hook) previous_handler = previous;
}

void panic(std::string_view message) {
  log::error("corvane", "panic: {}", message);
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(nullptr);
  // _Exit runs no destructors or exit handlers and need not flush streams, hence the fflush before
  // it.
  std::_Exit(101);
}

}  // namespace corvane
