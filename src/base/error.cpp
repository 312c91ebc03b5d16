#include "base/error.h"

#include <cstring>

namespace base {

Error Error::FromErrno(int errnum, std::string_view context) {
  std::string text = std::strerror(errnum);
  Error e(context.empty() ? text : std::string(context) + ": " + text);
  e.errnum_ = errnum;
  return e;
}

Error Error::Wrap(std::string_view prefix, Error cause) {
  Error e{std::string(prefix)};
  e.prefix_ = true;
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::WithCause(std::string message, Error cause) {
  Error e{std::move(message)};
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string Error::Text() const {
  if (prefix_ && cause_) return message_ + ": " + cause_->Text();
  return message_;
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

int Error::Errno() const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->errnum_ != 0) return e->errnum_;
  return 0;
}

bool Error::Is(const ErrorKind& kind) const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->kind_ == &kind) return true;
  return false;
}

Error Error::OfKind(const ErrorKind& kind) const& {
  Error e = *this;
  e.kind_ = &kind;
  return e;
}

Error Error::OfKind(const ErrorKind& kind) && {
  kind_ = &kind;
  return std::move(*this);
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

}  // namespace base
