// The one failure type of the transport: the text of a failed request (Go's words where Go has
// them), the cause it wraps (the context's error for a cancelled request), and what a caller must
// know of it: whether any of the request reached the server, which may then have acted on it.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace client::http {

class Failure : public base::ErrorValue {
 public:
  struct Facts {
    // Some bytes of the request went out, to the server or to a proxy that passes them on: the
    // server may have acted on it. False when the request failed before (the lookup, the
    // connection, TLS, a proxy's tunnel) or was refused unsent.
    bool sent = false;
    // The connection was closed before any byte of an answer came. On a connection that had been
    // idle, the server may have closed it as the request went out, without reading it.
    bool unanswered = false;
  };

  Failure(std::string text, base::Error cause, Facts facts)
      : text_(std::move(text)), cause_(std::move(cause)), facts_(facts) {}
  std::string Error() const override { return text_ + cause_.Text(); }
  const ErrorValue* Unwrap() const override { return cause_.get(); }
  const Facts& facts() const { return facts_; }

 private:
  std::string text_;
  base::Error cause_;
  Facts facts_;
};

// A failure with its whole text.
inline base::Error Fail(std::string text, Failure::Facts facts = {}) {
  return base::MakeError<Failure>(std::move(text), base::Error(), facts);
}

// A library's or the C library's words as Go writes an error: with a lower-case first letter,
// unless the first word is an acronym ("connection refused", "SSL routines").
inline std::string GoWords(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z')))
    text[0] = char(text[0] - 'A' + 'a');
  return text;
}

// The facts of err's failure; none for an error that is not one.
inline Failure::Facts FactsOf(const base::Error& err) {
  const Failure* f = err.As<Failure>();
  return f != nullptr ? f->facts() : Failure::Facts{};
}

}  // namespace client::http
