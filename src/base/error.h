#pragma once
// Errors with context. A context sentence wraps its cause with std::throw_with_nested; what the user sees
// is the outermost message alone, while `main` prints the whole chain.
#include <exception>
#include <stdexcept>
#include <string>

namespace tovren {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An operating-system failure: the message is the system's description, e.g. "No such file or directory
// (os error 2)". `code` keeps errno for callers that branch on it.
class SystemError : public Error {
 public:
  explicit SystemError(int code);
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// Throws SystemError for the current errno.
[[noreturn]] void throw_errno();
[[noreturn]] void throw_errno(int code);

// Must be called from inside a catch block: throws Error(context) with the caught exception nested.
[[noreturn]] void rethrow_with_context(std::string context);
// The same for a failure captured earlier (coroutines cannot co_await inside a catch block, so they keep
// the exception and add the context afterwards).
[[noreturn]] void rethrow_with_context(std::exception_ptr cause, std::string context);

// The outermost message only (what the pages and the status banner show).
std::string outer_message(const std::exception& e);
std::string outer_message(std::exception_ptr e);

// "message" followed by one "\n  caused by: cause" line per nested cause.
std::string error_chain(const std::exception& e);

}  // namespace tovren
