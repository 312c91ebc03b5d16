// Error values with a chain of causes. An operation that fails returns an Error; a caller that
// adds context wraps it ("初始化配置管理器失败: %w"), so the text reads as a chain of prefixes ending
// in the root cause while the cause (for example an errno) stays reachable.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base {

/// What kind of failure an error is, for a caller that acts on the kind rather than on the text.
/// Each kind is one object, declared where its failures arise (`inline constexpr ErrorKind
/// kServerClosed{"server_closed"};`); errors compare kinds by identity, so a misspelt kind does not
/// compile and two kinds with the same name never match.
class ErrorKind {
 public:
  explicit constexpr ErrorKind(std::string_view name) : name_(name) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;
  constexpr std::string_view Name() const { return name_; }

 private:
  std::string_view name_;
};

class Error {
 public:
  /// An error whose whole text is `message`.
  explicit Error(std::string message) : message_(std::move(message)) {}

  /// A system-call failure: text is `message` (or strerror when empty) and Errno() answers `errnum`.
  static Error FromErrno(int errnum, std::string_view context = {});

  /// "prefix: cause" keeping `cause` reachable (the %w of the design's formats).
  static Error Wrap(std::string_view prefix, Error cause);

  /// A new error whose own text is `message` but whose cause is `cause` (text not prefixed).
  static Error WithCause(std::string message, Error cause);

  /// The full text: this error's own text, then ": " and the cause's text for wrapped errors.
  std::string Text() const;

  /// The wrapped cause, or nullptr.
  const Error* Cause() const { return cause_.get(); }

  /// The innermost error of the chain.
  const Error& Root() const;

  /// The first errno found along the chain, 0 when none.
  int Errno() const;

  /// True when this error or any error in its chain is of `kind` (set with OfKind).
  bool Is(const ErrorKind& kind) const;

  /// Returns a copy of `kind`, which Is() finds through any wrapping.
  Error OfKind(const ErrorKind& kind) const&;
  Error OfKind(const ErrorKind& kind) &&;

 private:
  std::string message_;  // own text; for Wrap the prefix
  bool prefix_ = false;  // Wrap: message_ is a prefix to be followed by ": " and the cause
  int errnum_ = 0;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> FailWrap(std::string_view prefix, Error cause) {
  return std::unexpected(Error::Wrap(prefix, std::move(cause)));
}

/// A list printed as %v: "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

}  // namespace base
