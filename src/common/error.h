// Errors as values: a message that keeps the wrapped chain ("upsert track: ...")
// and a kind that callers test by identity.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tamberlo {

enum class ErrorKind {
  Other,
  NotFound,  // a one-row lookup matched nothing
  Cancelled, // the caller's stop token fired
  Timeout,
  Invalid,     // the input was rejected
  Unavailable, // a peer (database, child process) could not be reached
  Conflict     // a row with the same unique key exists
};

class Error {
public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : message_(std::move(message)), kind_(kind) {}

  const std::string &message() const noexcept { return message_; }
  ErrorKind kind() const noexcept { return kind_; }
  bool is(ErrorKind k) const noexcept { return kind_ == k; }

  // Adds a step prefix ("upsert track: ") and keeps the kind, so the
  // not-found test still works through any number of wrappings.
  Error wrap(std::string_view prefix) const & {
    return Error(std::string(prefix) + ": " + message_, kind_);
  }
  Error wrap(std::string_view prefix) && {
    message_.insert(0, std::string(prefix) + ": ");
    return std::move(*this);
  }

private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Other;
};

template <typename T> using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

} // namespace tamberlo
