/*
 * Implements the Error handle as a shared pointer to an immutable node: a text node for a plain
 * error, or a wrap node that puts a prefix before a cause and keeps that cause. Equality compares
 * node pointers, so copies of a named value still match it. Is starts at the outer error and
 * follows Cause links inward, testing each against the target.
 */
#include "errs/errs.hpp"

#include <cstring>

namespace errs {
namespace {

class TextNode : public ErrorNode {
 public:
  explicit TextNode(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrapNode : public ErrorNode {
 public:
  WrapNode(std::string prefix, Error cause) : prefix_(std::move(prefix)), cause_(std::move(cause)) {}
  std::string Text() const override { return prefix_ + ": " + cause_.Text(); }
  const Error& CauseError() const { return cause_; }

 private:
  std::string prefix_;
  Error cause_;
};

}  // namespace

Error::Error(std::string text) : node_(std::make_shared<TextNode>(std::move(text))) {}

// A null node is replaced by an empty-text node, so Text never dereferences null; each such error
// still gets an identity of its own.
Error::Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {
  if (!node_) node_ = std::make_shared<TextNode>("");
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  return Error(std::make_shared<WrapNode>(std::string(prefix), cause));
}

std::string Error::Text() const { return node_->Text(); }

const Error* Error::Cause() const {
  // Only a wrap node has a cause, so Is and As stop at a text node or a custom node.
  if (auto* w = dynamic_cast<const WrapNode*>(node_.get())) return &w->CauseError();
  return nullptr;
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (*e == target) return true;
  }
  return false;
}

Error FromErrno(std::string_view what, int errnum) {
  char buf[256];
  // Assigning the result to a char pointer means the GNU strerror_r is used; its result may point
  // into `buf` or to a static string.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return Error(std::string(what) + ": " + msg);
}

const Error ErrBadConf("unable to determine config syntax");
const Error ErrBadHkType("invalid host key type");
const Error ErrBadPerms("permission denied");
const Error ErrBadPubUser("invalid passwd string format");
const Error ErrBadPrivUser("invalid shadow string format");
const Error ErrBadPubGrp("invalid group string format");
const Error ErrBadPrivGrp("invalid gshadow string format");
const Error ErrBadUname("invalid username; does not match naming policy");
const Error ErrEmptyFile("an empty auth file was passed");
const Error ErrMissingMode("no specified mode set");
const Error ErrMissingFmode("no specified file mode");
const Error ErrMissingDmode("no specified directory mode");
const Error ErrUserExists("user already exists");
const Error ErrUserNotExists("user does not exist");

}  // namespace errs
