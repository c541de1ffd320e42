#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

// What kind of failure an error stands for, when a caller needs to tell them apart.
enum class ErrorKind : std::uint8_t {
  kNone,
  kTimeout,
  kCancelled,
  kHttpStatus,
};

// A failure as a chain of messages, outermost first. The outermost message names the operation
// and the stage that failed; the messages after it are the causes, down to the system's own.
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kNone);

  // Appends `cause` (with its own chain) below this error's messages. A kind not set here is
  // taken over from the cause, so a time-out deep down is still recognisable at the top.
  Error caused_by(const Error& cause) &&;
  Error caused_by(const Error& cause) const&;
  Error caused_by(std::string cause_message) &&;

  // This error wrapped under a new outermost message.
  [[nodiscard]] Error context(std::string outer) const;

  [[nodiscard]] const std::string& top() const { return messages_.front(); }
  // Every message, outermost first, joined by ": ".
  [[nodiscard]] std::string chain() const;
  [[nodiscard]] const std::vector<std::string>& messages() const { return messages_; }

  [[nodiscard]] ErrorKind kind() const { return kind_; }
  [[nodiscard]] bool is_timeout() const { return kind_ == ErrorKind::kTimeout; }
  [[nodiscard]] bool is_cancelled() const { return kind_ == ErrorKind::kCancelled; }
  // The HTTP status code for kHttpStatus errors.
  [[nodiscard]] std::optional<unsigned> http_status() const { return http_status_; }
  Error with_http_status(unsigned status) &&;

 private:
  std::vector<std::string> messages_;
  ErrorKind kind_;
  std::optional<unsigned> http_status_;
};

}  // namespace zv
