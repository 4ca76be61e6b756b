/*
 * Carries a cause inside a context Error and later turns the chain back into text: error_chain
 * starts with the outermost message and append_chain adds each deeper one.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace tovren {

namespace {
std::string describe_errno(int code) {
  char buf[256];
  // GNU strerror_r returns the message pointer (may or may not use buf).
  const char* msg = strerror_r(code, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

// rethrow_if_nested does nothing when `e` carries no cause, which ends the recursion. The
// recursive call stays inside the handler, so `cause` is still alive while its own causes are
// read.
void append_chain(std::string& out, const std::exception& e) {
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    out += "\n  caused by: ";
    out += cause.what();
    append_chain(out, cause);
  } catch (...) {
    out += "\n  caused by: unknown error";
  }
}
}  // namespace

SystemError::SystemError(int code) : Error(describe_errno(code)), code_(code) {}

void throw_errno() { throw SystemError(errno); }
void throw_errno(int code) { throw SystemError(code); }

void rethrow_with_context(std::string context) { std::throw_with_nested(Error(std::move(context))); }

void rethrow_with_context(std::exception_ptr cause, std::string context) {
  try {
    // Rethrowing makes the captured failure the current exception, which is where
    // throw_with_nested finds the cause it attaches.
    std::rethrow_exception(cause);
  } catch (...) {
    rethrow_with_context(std::move(context));
  }
}

std::string outer_message(const std::exception& e) { return e.what(); }

std::string outer_message(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown error";
}

std::string error_chain(const std::exception& e) {
  std::string out = e.what();
  append_chain(out, e);
  return out;
}

}  // namespace tovren
