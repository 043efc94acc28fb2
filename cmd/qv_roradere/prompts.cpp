// The interactive prompts (user name, new password) and the rule that picks
// a given, prompted or generated password.
#include <errno.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>

#include "cmd/qv_roradere/conf/consts.hpp"
#include "cmd/qv_roradere/funcs.hpp"
#include "cmd/qv_roradere/retcodes.hpp"
#include "pwgenerator/pwgenerator.hpp"

namespace roradere {

// Returned by decidePasswd when a given password holds a carriage return or a line feed anywhere;
// callers can match it with errs::Is, since errors compare by identity.
const errs::Error ErrPasswdLineBreak("the given password contains a line break");

namespace {

// A line as readLine saw it: a carriage return stays in the text, and `complete` tells a line
// ended by Enter from one cut off by end of input.
struct Line {
  std::string text;       // without the line feed
  bool complete = false;  // ended by a line feed (not by the end of input)
};

// Reads one line from `fd` a byte at a time, so nothing after it is consumed.
errs::Result<Line> readLine(int fd) {
  Line l;
  // One byte per read() call, so the descriptor is never read past the line feed. An interrupted
  // read is retried. End of input returns what was gathered with complete false: input "bob" then
  // end of input gives text "bob", and no input at all gives an empty, incomplete line.
  while (true) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::Fail(errs::FromErrno("read", errno));
    }
    if (n == 0) return l;
    if (c == '\n') {
      l.complete = true;
      return l;
    }
    l.text.push_back(c);
  }
}

// A function-local static gives one identity, so every end-of-input failure from the prompts is
// the same error value.
const errs::Error& errEndOfInput() {
  static const errs::Error e("end of input before a line break");
  return e;
}

// One line from the terminal on `fd` with echo off; the settings are put
// back before returning.
errs::Result<std::string> readSecret(int fd) {
  struct termios saved {};
  // Fails when `fd` is not a terminal, so a password cannot be read from a pipe or a file.
  if (tcgetattr(fd, &saved) != 0) return errs::Fail(errs::FromErrno("reading password from terminal", errno));
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Canonical mode is kept on, so the read sees the line only after Enter, with the terminal's own
  // line editing.
  quiet.c_lflag |= ICANON;
  if (tcsetattr(fd, TCSANOW, &quiet) != 0) {
    return errs::Fail(errs::FromErrno("switching terminal echo off", errno));
  }
  // The saved settings are put back before the result is looked at, so echo returns on the failure
  // path too; a failure to restore them is ignored.
  auto line = readLine(fd);
  (void)tcsetattr(fd, TCSANOW, &saved);
  if (!line) return std::unexpected(line.error());
  // A line cut off by end of input fails rather than being taken as the password.
  if (!line->complete) return errs::Fail(errEndOfInput());
  return std::move(line->text);
}

}  // namespace

// Returns an empty optional when the user declines. Only the answer's first character counts: "n",
// "No" or "nope" decline, while an empty line, "yes" or end of input accept. The typed name is not
// checked here, so an empty line is offered as the name ''.
errs::Result<std::optional<std::string>> promptUname(int in, std::ostream& out) {
  out << "No username provided.\nPlease enter a username: " << std::flush;
  auto name = readLine(in);
  if (!name) return std::unexpected(name.error());
  if (!name->complete) return errs::Fail(errEndOfInput());
  out << "\n"
      << fmt::format("Will use username '{}'. Is this correct?\n(Enter to accept, 'n' or CTRL-c to quit)\n", name->text)
      << std::flush;
  auto answer = readLine(in);
  if (!answer) return std::unexpected(answer.error());
  if (!answer->text.empty() && std::tolower(static_cast<unsigned char>(answer->text[0])) == 'n') {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(name->text));
}

const errs::Error ErrUnameDeclined("username declined");

// Turns a decline into the ErrUnameDeclined failure, so callers handle a single error path.
errs::Result<std::string> getUname(int in, std::ostream& out) {
  auto name = promptUname(in, out);
  if (!name) return std::unexpected(name.error());
  if (!*name) return errs::Fail(ErrUnameDeclined);
  return std::move(**name);
}

// A decline becomes a quiet RetPrompt failure with nothing logged. Any other error is logged
// first: `logLine` is a runtime format string whose one placeholder gets the error text, and a
// failed log write is ignored.
CmdFailure unameFailure(const errs::Error& err, logging::Logger& log, std::string_view logLine) {
  if (errs::Is(err, ErrUnameDeclined)) return CmdFailure{RetPrompt, err, true};
  (void)log.Err(fmt::format(fmt::runtime(logLine), err.Text()));
  return CmdFailure{RetPrompt, err};
}

// Asks for the password twice and repeats both prompts until the two entries match, so two empty
// entries are accepted as the password. A read failure in either prompt ends the loop with that
// error.
errs::Result<std::string> getPasswd(const std::string& uname, int in, std::ostream& out) {
  out << fmt::format("No password provided for user '{}'\n", uname);
  while (true) {
    out << "\nNew password (will not print): " << std::flush;
    auto first = readSecret(in);
    // Echo is off, so the user's Enter printed nothing; this line break moves the output past the
    // prompt.
    out << "\n";
    if (!first) return std::unexpected(first.error());
    out << "Please confirm the new password: " << std::flush;
    auto second = readSecret(in);
    out << "\n";
    if (!second) return std::unexpected(second.error());
    if (*first == *second) {
      out << "Passwords match.\n" << std::flush;
      return std::move(*first);
    }
    out << "Passwords do not match; please try again or use ctrl-c to quit.\n";
  }
}

errs::Result<std::string> genPassword(const conf::Config& cfg) {
  pwgenerator::GenOpts opts = cfg.PwGenOpts.value_or(conf::defaultPwGen);
  return pwgenerator::GenerateOnce(opts);
}

// Absent: the password is prompted for, and a failure gives RetPrompt. Present but empty: it is
// generated, a failure gives RetFailed, and the choice's flag is true only in this case. Otherwise
// the given value is used unless it holds a line break. For example, "abc\r" gives the LineBreak
// failure.
std::expected<PasswdChoice, PasswdFailure> decidePasswd(const std::optional<std::string>& given,
                                                        const std::string& uname, const PasswdGenerator& gen, int in,
                                                        std::ostream& out) {
  if (!given) {
    auto p = getPasswd(uname, in, out);
    if (!p) return std::unexpected(PasswdFailure{PasswdFailure::Kind::Prompt, RetPrompt, p.error()});
    return PasswdChoice{std::move(*p), false};
  }
  if (given->empty()) {
    auto p = gen();
    if (!p) return std::unexpected(PasswdFailure{PasswdFailure::Kind::Generate, RetFailed, p.error()});
    return PasswdChoice{std::move(*p), true};
  }
  if (given->find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(PasswdFailure{PasswdFailure::Kind::LineBreak, RetFailed, ErrPasswdLineBreak});
  }
  return PasswdChoice{*given, false};
}

}  // namespace roradere
