// MultiError: an error that collects several errors, possibly appended by
// concurrent tasks. AddError and Error() lock; Count and IsEmpty do not and are
// meant for use after the appending tasks have finished.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "errs/errs.hpp"

namespace multierr {

class MultiError : public errs::ErrorNode {
 public:
  // An aggregate with an empty separator (texts run together).
  MultiError() = default;

  void AddError(const std::optional<errs::Error>& err);
  void AddError(const errs::Error& err) { AddError(std::optional<errs::Error>(err)); }
  [[nodiscard]] size_t Count() const { return Errors.size(); }
  [[nodiscard]] bool IsEmpty() const { return Errors.empty(); }
  // The texts of the held errors joined by ErrorSep; empty when none.
  [[nodiscard]] std::string Error() const;
  std::string Text() const override { return Error(); }

  std::vector<errs::Error> Errors;
  std::string ErrorSep;

 private:
  mutable std::mutex lock_;
};

// A shared aggregate with the line-feed separator holding the present errors.
[[nodiscard]] std::shared_ptr<MultiError> NewMultiError(std::initializer_list<std::optional<errs::Error>> errs = {});

// The aggregate as an error value (shares ownership; later appends show).
[[nodiscard]] errs::Error AsError(const std::shared_ptr<MultiError>& m);

}  // namespace multierr
