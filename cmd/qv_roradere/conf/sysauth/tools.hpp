// Running the host's account tools (useradd, newusers, chpasswd, groupadd,
// ...) as child processes: the tool never writes the account files itself.
//
// A tool is found through the search path of the child environment, gets
// its input text on standard input (else the null device) and has its
// standard output and error captured, both read while the input is written,
// so a tool that writes much cannot deadlock the run. One tool at a time per
// calling thread; Run may be called from several threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"

namespace conf {

struct ToolCall {
  std::string program;  // a bare name, found through the search path
  std::vector<std::string> args;
  std::optional<std::string> input;  // standard input; the null device when absent
  bool discardOutput = false;        // standard output and error to the null device
};

struct ToolOutcome {
  // The exit status, or -1 when the tool could not be started or did not
  // end by exiting (a signal ended it).
  int exitCode = -1;
  std::string out;  // captured standard output
  std::string err;  // captured standard error
  // Set unless the tool exited with status 0: "exit status 1", "killed by
  // signal 9 (Killed)", or why it could not be started.
  std::optional<errs::Error> error;

  [[nodiscard]] bool ok() const { return !error.has_value(); }
};

// The seam between the account database and the host's tools; tests put a
// runner of their own in its place with SetTools.
class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  [[nodiscard]] virtual ToolOutcome Run(const ToolCall& call) = 0;
  // The command line for messages: the program's path as found through the
  // search path (its bare name when not found), then the arguments, all
  // separated by single spaces.
  [[nodiscard]] virtual std::string CommandLine(const ToolCall& call) = 0;
};

// The runner in use: the host's, unless SetTools replaced it.
[[nodiscard]] ToolRunner& Tools();
// Replaces the runner (tests); nullptr restores the host's. Not while a
// tool runs.
void SetTools(ToolRunner* r);

// The environment the host's tools get, "NAME=value" entries; until set,
// the process environment. The front end sets it once, before any tool
// runs (a setuid run hands its children a clean one).
void SetToolEnvironment(std::vector<std::string> env);

// The longest argument text one tool run should carry (the sum of its
// arguments' lengths). Longer lists are split by the caller.
inline constexpr size_t kMaxToolArgBytes = 96 * 1024;

// The host's runner (posix_spawn). `searchPath` of the child environment
// decides where programs are found; without PATH there,
// "/usr/sbin:/usr/bin:/sbin:/bin".
class HostTools final : public ToolRunner {
 public:
  [[nodiscard]] ToolOutcome Run(const ToolCall& call) override;
  [[nodiscard]] std::string CommandLine(const ToolCall& call) override;
};

// Where `program` is found through the search path `path` (a PATH value):
// the first directory holding an executable regular file of that name.
[[nodiscard]] std::optional<std::string> FindProgram(std::string_view program, std::string_view path);

}  // namespace conf
