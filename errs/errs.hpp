// The one error type of the system, and the shared named error values.
//
// An Error is a cheap, immutable handle. Named values (ErrUserExists, ...)
// are compared by identity: a wrapped error still "is" the value it wraps
// (errs::Is walks the chain). Errors may be copied and read from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace errs {

// Payload behind an Error. Subclasses render their text lazily (MultiError).
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  [[nodiscard]] virtual std::string Text() const = 0;
};

class Error {
 public:
  // A plain error carrying `text`. Each call makes a distinct identity.
  explicit Error(std::string text);
  // An error that renders as `prefix` + ": " + cause's text and "is" cause.
  [[nodiscard]] static Error Wrap(std::string_view prefix, const Error& cause);
  // An error backed by a custom node (shared ownership).
  explicit Error(std::shared_ptr<const ErrorNode> node);

  [[nodiscard]] std::string Text() const;
  // Identity: true when both handles refer to the same error value.
  bool operator==(const Error& other) const { return node_ == other.node_; }

  // The wrapped error, or nullptr when this is not a wrapper.
  [[nodiscard]] const Error* Cause() const;
  [[nodiscard]] const std::shared_ptr<const ErrorNode>& Node() const { return node_; }

  // The custom node of type T in the chain, or nullptr.
  template <class T>
  [[nodiscard]] const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (auto* p = dynamic_cast<const T*>(e->node_.get())) return p;
    }
    return nullptr;
  }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// True when `err` is `target` or wraps it (at any depth).
[[nodiscard]] bool Is(const Error& err, const Error& target);

// Shorthand for fallible calls.
template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

// An error from errno: "<what>: <strerror(errnum)>".
[[nodiscard]] Error FromErrno(std::string_view what, int errnum);

// Shared named values (texts exact).
extern const Error ErrBadConf;
extern const Error ErrBadHkType;
extern const Error ErrBadPerms;
extern const Error ErrBadPubUser;
extern const Error ErrBadPrivUser;
extern const Error ErrBadPubGrp;
extern const Error ErrBadPrivGrp;
extern const Error ErrBadUname;
extern const Error ErrEmptyFile;
extern const Error ErrMissingMode;
extern const Error ErrMissingFmode;
extern const Error ErrMissingDmode;
extern const Error ErrUserExists;
extern const Error ErrUserNotExists;

}  // namespace errs
