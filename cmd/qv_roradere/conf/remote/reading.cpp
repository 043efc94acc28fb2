#include <deque>

#include "cmd/qv_roradere/conf/remote/fetch.hpp"

namespace conf {

const errs::Error ErrRemoteStderr("the peer's command wrote to standard error");
const errs::Error ErrReadLimit("more data than the read bound allows");

bool appendBounded(std::string& to, std::string_view data, size_t limit) {
  if (data.size() > limit || to.size() > limit - data.size()) return false;
  to.append(data);
  return true;
}

std::optional<errs::Error> exitError(const CommandRun& run) {
  if (run.signal) return errs::Error("command was killed by signal " + *run.signal);
  if (!run.status) return errs::Error("command ended without an exit status");
  if (*run.status != 0) return errs::Error("command exited with status " + std::to_string(*run.status));
  return std::nullopt;
}

std::string clipForLog(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  return std::string(text.substr(0, max)) + "\n... (" + std::to_string(text.size() - max) + " more bytes)";
}

errs::Result<ByteBuffer> readWhole(ReadSource& src, size_t limit, ReadShape shape,
                                   const std::function<void()>& progress) {
  struct Req {
    uint32_t id;
    uint64_t off;
    uint32_t len;
  };
  std::deque<Req> inFlight;
  // Answers land where they belong; the request that covers the bound
  // reaches one chunk past it.
  ByteBuffer buf(limit > SIZE_MAX - shape.chunk ? SIZE_MAX : limit + shape.chunk);
  if (!buf.ok()) return errs::Fail("cannot reserve memory for the read");
  uint64_t next = 0;            // the next offset to ask for
  std::optional<uint64_t> end;  // the first end of file seen

  auto ask = [&](uint64_t off, uint32_t len) -> errs::Status {
    auto id = src.request(off, len);
    if (!id) return std::unexpected(id.error());
    inFlight.push_back({*id, off, len});
    return {};
  };
  // Keeps `depth` requests in flight until the end is seen or the bound
  // is covered (the request over the bound shows whether more follows).
  auto fill = [&]() -> errs::Status {
    while (!end && inFlight.size() < shape.depth && next <= limit) {
      if (auto st = ask(next, shape.chunk); !st) return st;
      next += shape.chunk;
    }
    return {};
  };

  if (auto st = fill(); !st) return std::unexpected(st.error());
  while (!inFlight.empty()) {
    const Req rq = inFlight.front();
    inFlight.pop_front();
    // New bytes are left as they are: each is written by an answer before
    // the content is cut to the end of the file.
    if (buf.size() < rq.off + rq.len && !buf.resize(rq.off + rq.len)) {
      return errs::Fail("cannot have memory for the read");
    }
    auto n = src.answer(rq.id, buf.data() + rq.off, rq.len);
    if (progress) progress();
    if (!n) return std::unexpected(n.error());
    if (*n > rq.len) return errs::Fail("the peer answered a read with more bytes than asked for");
    const bool beforeEnd = !end || rq.off < *end;
    if (*n == 0) {
      if (beforeEnd) end = rq.off;
    } else if (beforeEnd) {
      const uint64_t stop = rq.off + *n;
      if (stop > limit) return errs::Fail(ErrReadLimit);
      // A short answer is not the end: the rest of the range is asked for
      // again (the end shows as an answer of no bytes).
      if (*n < rq.len && (!end || stop < *end)) {
        if (auto st = ask(stop, rq.len - static_cast<uint32_t>(*n)); !st) return std::unexpected(st.error());
      }
    }
    if (auto st = fill(); !st) return std::unexpected(st.error());
  }
  if (!end) return errs::Fail("the read ended without reaching the end of the file");
  (void)buf.resize(*end);  // smaller: always succeeds
  return buf;
}

}  // namespace conf
