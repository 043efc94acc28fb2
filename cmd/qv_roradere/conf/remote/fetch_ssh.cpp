#include <libssh/callbacks.h>

#include <algorithm>

#include "cmd/qv_roradere/conf/remote/decode.hpp"
#include "cmd/qv_roradere/conf/remote/fetch.hpp"
#include "cmd/qv_roradere/conf/remote/funcs_remote.hpp"
#include "cmd/qv_roradere/conf/remote/logger.hpp"

namespace conf {
namespace {

// The state the channel callbacks fill while the command runs: how it
// ended. The output itself is read from the channel.
struct RunState {
  CommandRun run;
  size_t limit = 0;
  const char* over = nullptr;  // the stream that crossed the bound
};

void onClose(ssh_session, ssh_channel, void* user) { static_cast<RunState*>(user)->run.closed = true; }

void onExitStatus(ssh_session, ssh_channel, int status, void* user) {
  static_cast<RunState*>(user)->run.status = status;
}

void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* user) {
  static_cast<RunState*>(user)->run.signal = signal != nullptr && *signal != '\0' ? signal : "(unnamed)";
}

// How much standard output one read may take; the channel's window grows
// to it, so the peer may send that far ahead of us.
constexpr uint32_t kReadChunk = 8u << 20;
// How long one read waits for standard output before it looks at standard
// error again.
constexpr int kReadWaitMs = 50;

// Takes whatever standard error has arrived, without waiting. False when
// the connection broke.
bool drainStderr(ssh_channel ch, RunState& st, Watchdog& w) {
  char buf[64 * 1024];
  while (st.over == nullptr) {
    int n = ssh_channel_read_nonblocking(ch, buf, sizeof(buf), 1);
    if (n == 0 || n == SSH_EOF) return true;  // nothing now, or nothing any more
    if (n < 0) return false;
    w.progress();
    if (!appendBounded(st.run.err, std::string_view(buf, static_cast<size_t>(n)), st.limit)) {
      st.over = "standard error";
    }
  }
  return true;
}

// Reads both output streams until the peer ends them. Standard error is
// taken as it comes while standard output is waited for, so a peer that
// writes much to both cannot stall on a full window. False when the
// connection broke; st.over is set when a stream crossed the bound.
bool readOutputs(Conn& c, ssh_channel ch, RunState& st) {
  Watchdog& w = *c.watch;
  ByteBuffer& out = st.run.out;
  while (st.over == nullptr) {
    if (!drainStderr(ch, st, w)) return false;
    if (st.over != nullptr) break;
    // One byte past the bound shows that the bound was crossed.
    const size_t at = out.size();
    const size_t room = std::min<size_t>(kReadChunk, out.bound() - at);
    if (room == 0) {
      st.over = "standard output";
      break;
    }
    if (!out.resize(at + room)) return false;
    int n = ssh_channel_read_timeout(ch, out.data() + at, static_cast<uint32_t>(room), 0, kReadWaitMs);
    (void)out.resize(at + static_cast<size_t>(std::max(n, 0)));
    if (n < 0) return false;
    if (n > 0) {
      w.progress();
      if (out.size() > st.limit) st.over = "standard output";
      continue;
    }
    if (ssh_channel_is_eof(ch) != 0 || ssh_channel_is_closed(ch) != 0) return drainStderr(ch, st, w);
    if (ssh_is_connected(c.client) == 0 || w.fired()) return false;
  }
  return true;
}

struct Channel {
  Watchdog& w;
  ssh_channel ch;
  ~Channel() {
    if (ch == nullptr) return;
    WatchedStep step(w, "closing the session channel");
    ssh_channel_free(ch);
  }
};

// Runs `cmd` on the open channel and collects what it leaves. The error is
// set when the run failed before the command ended (the connection broke,
// the time limit passed, an output crossed the bound).
std::optional<errs::Error> runCommand(const Remote& r, Conn& c, ssh_channel ch, const std::string& cmd, RunState& st) {
  Watchdog& w = *c.watch;
  ssh_channel_callbacks_struct cb{};
  cb.userdata = &st;
  cb.channel_close_function = onClose;
  cb.channel_exit_status_function = onExitStatus;
  cb.channel_exit_signal_function = onExitSignal;
  ssh_callbacks_init(&cb);
  if (ssh_set_channel_callbacks(ch, &cb) != SSH_OK) return connError(c, "cannot watch the session channel");
  struct Unset {
    ssh_channel ch;
    ssh_channel_callbacks cb;
    ~Unset() { (void)ssh_remove_channel_callbacks(ch, cb); }
  } unset{ch, &cb};

  {
    WatchedStep step(w, "the start of the command");
    if (ssh_channel_request_exec(ch, cmd.c_str()) != SSH_OK) return connError(c, "cannot start the command");
    // The command reads nothing.
    if (ssh_channel_send_eof(ch) != SSH_OK) return connError(c, "cannot close the command's input");
  }
  {
    WatchedStep step(w, "waiting for the command's output");
    if (!readOutputs(c, ch, st)) return connError(c, "the connection broke");
  }
  if (st.over == nullptr && !st.run.status && !st.run.signal && !st.run.closed) {
    // The outputs have ended; the exit status follows.
    WatchedStep step(w, "waiting for the command's exit status");
    (void)ssh_channel_get_exit_status(ch);
    if (ssh_is_connected(c.client) == 0 || w.fired()) return connError(c, "the connection broke");
  }
  if (st.over != nullptr) {
    return errs::Error::Wrap(std::string(st.over) + " of the command on '" + r.connStr + "' holds more than " +
                                 std::to_string(st.limit) + " bytes",
                             ErrReadLimit);
  }
  return exitError(st.run);
}

}  // namespace

errs::Result<SysAuth> getSysAuthSsh(const Remote& r, Conn& c) {
  logging::Logger& log = loggerOf(r);
  (void)log.Debug("conf.Remote.getSysAuthSsh: Fetching system auth information for '{}'.", r.connStr);
  auto [argv0, startCwd] = recordedInvocation();
  auto program = ProgramPath(r.RemoteSync, argv0, startCwd);
  if (!program) {
    (void)log.Err("Remote.getSysAuthSsh: Received error evaluating roradere command from local: {}",
                  program.error().Text());
    return std::unexpected(program.error());
  }
  const std::string cmd = RemoteCommandLine(r.UseSudo, *program);
  (void)log.Debug("conf.Remote.getSysAuthSsh: Executing command '{}' on '{}'.", cmd, r.connStr);

  if (c.client == nullptr || !c.watch) {
    errs::Error err("not connected");
    (void)log.Err("Remote.getSysAuthSsh: Received error creating session on '{}': {}", r.connStr, err.Text());
    return errs::Fail(err);
  }
  Channel channel{*c.watch, ssh_channel_new(c.client)};
  {
    WatchedStep step(*c.watch, "the opening of a session channel");
    if (channel.ch == nullptr || ssh_channel_open_session(channel.ch) != SSH_OK) {
      errs::Error err = connError(c, "cannot open a session channel");
      (void)log.Err("Remote.getSysAuthSsh: Received error creating session on '{}': {}", r.connStr, err.Text());
      return errs::Fail(err);
    }
  }

  RunState st;
  st.limit = ReadLimit();
  st.run.out = ByteBuffer(st.limit < SIZE_MAX ? st.limit + 1 : st.limit);
  if (!st.run.out.ok()) {
    errs::Error err("cannot reserve memory for the command's output");
    (void)log.Err("Remote.getSysAuthSsh: Received error creating session on '{}': {}", r.connStr, err.Text());
    return errs::Fail(err);
  }
  if (auto err = runCommand(r, c, channel.ch, cmd, st)) {
    (void)log.Err("Remote.getSysAuthSsh: Received error from session on '{}': {}\nSTDOUT: {}\nSTDERR: {}", r.connStr,
                  err->Text(), clipForLog(st.run.out.view()), clipForLog(st.run.err));
    return errs::Fail(*err);
  }
  (void)log.Debug("conf.Remote.getSysAuthSsh: Received {} bytes of output from '{}'.", st.run.out.size(), r.connStr);
  if (!st.run.err.empty()) {
    (void)log.Warning("Remote.getSysAuthSsh: Received STDERR from roradere command from remote '{}': {}", r.connStr,
                      clipForLog(st.run.err));
    return errs::Fail(ErrRemoteStderr);
  }
  auto s = decodeExport(st.run.out.view());
  if (!s) {
    (void)log.Err("conf.Remote.getSysAuthSsh: Received error while unmarshaling export from '{}': {}", r.connStr,
                  s.error().Text());
    return std::unexpected(s.error());
  }
  (void)log.Debug("conf.Remote.getSysAuthSsh: Fetched system auth information for '{}'.", r.connStr);
  return s;
}

}  // namespace conf
