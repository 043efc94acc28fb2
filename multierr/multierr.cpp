/*
 * Collects errors in a MultiError and joins their texts for display; through shared ownership the
 * aggregate can be used as an errs::Error.
 */
#include "multierr/multierr.hpp"

namespace multierr {

void MultiError::AddError(const std::optional<errs::Error>& err) {
  if (!err) return;
  std::lock_guard<std::mutex> g(lock_);
  Errors.push_back(*err);
}

std::string MultiError::Error() const {
  std::lock_guard<std::mutex> g(lock_);
  std::string out;
  for (size_t i = 0; i < Errors.size(); ++i) {
    out += Errors[i].Text();
    // With ErrorSep "\n", errors "a" and "b" give "a\nb", with no trailing separator.
    if (i + 1 < Errors.size()) out += ErrorSep;
  }
  return out;
}

std::shared_ptr<MultiError> NewMultiError(std::initializer_list<std::optional<errs::Error>> errs) {
  auto m = std::make_shared<MultiError>();
  m->ErrorSep = "\n";
  for (const auto& e : errs) {
    // No lock is needed here because the aggregate is not yet shared.
    if (e) m->Errors.push_back(*e);
  }
  return m;
}

errs::Error AsError(const std::shared_ptr<MultiError>& m) { return errs::Error(std::shared_ptr<const errs::ErrorNode>(m)); }

}  // namespace multierr
