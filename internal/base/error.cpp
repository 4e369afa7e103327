#include "base/error.h"

namespace base {
namespace {

class TextError : public ErrorValue {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Error() const override { return text_; }

 private:
  std::string text_;
};

class WrappedError : public ErrorValue {
 public:
  WrappedError(std::string prefix, base::Error cause, std::string suffix)
      : prefix_(std::move(prefix)), cause_(std::move(cause)), suffix_(std::move(suffix)) {}
  std::string Error() const override { return prefix_ + cause_.Text() + suffix_; }
  const ErrorValue* Unwrap() const override { return cause_.get(); }

 private:
  std::string prefix_;
  base::Error cause_;
  std::string suffix_;
};

class CanceledError : public TextError {
 public:
  CanceledError() : TextError("context canceled") {}
};

}  // namespace

Error NewError(std::string text) { return MakeError<TextError>(std::move(text)); }

Error Wrap(std::string prefix, Error cause) { return Wrap(std::move(prefix), std::move(cause), ""); }

Error Wrap(std::string prefix, Error cause, std::string suffix) {
  return MakeError<WrappedError>(std::move(prefix), std::move(cause), std::move(suffix));
}

Error Canceled() {
  static const Error kCanceled = MakeError<CanceledError>();
  return kCanceled;
}

Error DeadlineExceeded() {
  static const Error kDeadlineExceeded = NewError("context deadline exceeded");
  return kDeadlineExceeded;
}

bool IsCanceled(const Error& err) { return err.As<CanceledError>() != nullptr; }

}  // namespace base
