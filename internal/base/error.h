// Errors are values: every fallible call returns one, nothing throws across our APIs.
// An Error is a cheap shared handle to an immutable ErrorValue; the empty handle means "no error".
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace base {

class Error;

// One error in a chain. Subclasses (such as the API's error record) add fields of their own.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The error's whole text, as shown to the user.
  virtual std::string Error() const = 0;
  // The wrapped cause, or nullptr.
  virtual const ErrorValue* Unwrap() const { return nullptr; }
};

// [[nodiscard]]: a call that returns an Error and drops it is a warning (an error in our build);
// a caller that drops one on purpose says so with (void) and why.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorValue> value) : value_(std::move(value)) {}

  explicit operator bool() const { return value_ != nullptr; }
  // The error's text; empty for no error.
  std::string Text() const { return value_ ? value_->Error() : std::string(); }
  const ErrorValue* get() const { return value_.get(); }

  // The first error of the given type in the chain (this error, then its causes), or nullptr.
  template <class T>
  const T* As() const {
    for (const ErrorValue* e = value_.get(); e != nullptr; e = e->Unwrap()) {
      if (auto* t = dynamic_cast<const T*>(e)) return t;
    }
    return nullptr;
  }

 private:
  std::shared_ptr<const ErrorValue> value_;
};

// A plain error with a fixed text.
Error NewError(std::string text);

// An error whose text is the prefix followed by the cause's text; the cause stays reachable
// through As (the %w of a format).
Error Wrap(std::string prefix, Error cause);

// The same with a text that follows the cause's text.
Error Wrap(std::string prefix, Error cause, std::string suffix);

// Builds an error from a value of a concrete ErrorValue subclass.
template <class T, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// The errors of an ended context, with the texts Go gives them.
Error Canceled();
Error DeadlineExceeded();
bool IsCanceled(const Error& err);
bool IsDeadlineExceeded(const Error& err);

}  // namespace base
