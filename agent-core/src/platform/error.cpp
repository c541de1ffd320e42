/*
 * Builds errors as one flat list of messages, outermost first: a cause is appended at the end, and
 * context() starts a new error and puts the present one below it.
 */
#include "platform/error.h"

#include <utility>

namespace zv {

Error::Error(std::string message, ErrorKind kind) : kind_(kind) {
  messages_.push_back(std::move(message));
}

Error Error::caused_by(const Error& cause) && {
  messages_.insert(messages_.end(), cause.messages_.begin(), cause.messages_.end());
  // A kind already set wins and keeps its own status; a 404 error wrapped under a plain message
  // makes the wrapper kHttpStatus with 404.
  if (kind_ == ErrorKind::kNone) {
    kind_ = cause.kind_;
    if (!http_status_) http_status_ = cause.http_status_;
  }
  return std::move(*this);
}

Error Error::caused_by(const Error& cause) const& {
  Error copy = *this;
  return std::move(copy).caused_by(cause);
}

Error Error::caused_by(std::string cause_message) && {
  messages_.push_back(std::move(cause_message));
  return std::move(*this);
}

Error Error::context(std::string outer) const { return Error(std::move(outer)).caused_by(*this); }

std::string Error::chain() const {
  std::string out;
  for (const auto& m : messages_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

Error Error::with_http_status(unsigned status) && {
  kind_ = ErrorKind::kHttpStatus;
  http_status_ = status;
  return std::move(*this);
}

}  // namespace zv
