// The probe helper pool; see probe_pool.h.
//
// A request takes a slot under mu_, then works with that slot's helper without
// the lock, so a slow file holds up only its own request.
#include "library/probe_pool.h"

#include <algorithm>
#include <exception>

#include "common/log.h"
#include "common/text.h"
#include "library/probe_protocol.h"

namespace mirvado::library {
namespace {

// Helpers that die before their greeting this many times in a row mean the
// helper cannot run here (a missing library, a broken install).
constexpr int kStartFailuresMax = 3;
// The most bytes an answer may take; answers are a few dozen bytes.
constexpr size_t kAnswerMax = 64u << 10;

}  // namespace

ProbePool::ProbePool(std::string helper, size_t size, std::chrono::milliseconds limit,
                     std::chrono::milliseconds startLimit)
    : helper_(std::move(helper)), limit_(limit), startLimit_(startLimit), slots_(size == 0 ? 1 : size) {}

ProbePool::~ProbePool() = default;  // each Child kills and reaps its helper

bool ProbePool::available() {
  std::lock_guard l(mu_);
  return !off_;
}

uint64_t ProbePool::started() {
  std::lock_guard l(mu_);
  return started_;
}

std::vector<int> ProbePool::pids() {
  std::lock_guard l(mu_);
  std::vector<int> out;
  for (auto& s : slots_)
    if (s.child) out.push_back(s.child->pid());
  return out;
}

std::optional<platform::Child> ProbePool::startHelper(std::string& error) {
  auto child = platform::Child::start(helper_, {});
  if (!child) {
    error = child.error();
    return std::nullopt;
  }
  auto deadline = platform::Child::Clock::now() + startLimit_;
  std::string buf;
  for (;;) {
    auto m = parseProbeMessage(buf);
    if (m.status == ProbeMessage::Status::Complete) {
      if (isProbeReady(m.fields) && m.used == buf.size()) return std::move(*child);
      error = "unexpected greeting";
      return std::nullopt;
    }
    if (m.status == ProbeMessage::Status::Bad || buf.size() > kAnswerMax) {
      error = "unexpected greeting";
      return std::nullopt;
    }
    auto io = child->receive(buf, kAnswerMax, deadline);
    if (io == platform::Child::Io::Closed) {
      error = "ended before its greeting";
      return std::nullopt;
    }
    if (io != platform::Child::Io::Ok) {
      error = io == platform::Child::Io::Timeout ? "no greeting in time" : "reading its greeting failed";
      return std::nullopt;
    }
  }
}

ProbePool::Status ProbePool::ask(platform::Child& child, const Exchange& x, std::vector<std::string>& answer,
                                 bool& killIt, bool& stale) {
  using Io = platform::Child::Io;
  auto deadline = platform::Child::Clock::now() + x.limit;
  auto why = [&](Io io) {
    return io == Io::Timeout ? "killed after the time limit" : io == Io::Closed ? "ended" : "i/o error";
  };
  Io io = child.send(x.request, deadline);
  if (io == Io::Closed) {
    // The helper was gone before it got the request (it ended while idle): not
    // this file's doing.
    killIt = stale = true;
    return Status::Failed;
  }
  if (io != Io::Ok) {
    killIt = true;
    log::printf("probe helper {}: {}", why(io), text::escapeControl(x.what));
    return Status::Failed;
  }
  std::string buf;
  for (;;) {
    auto m = parseProbeMessage(buf);
    if (m.status == ProbeMessage::Status::Complete) {
      // An answer comes alone: anything after it, or anything that is not an
      // answer, means the helper is not in step any more.
      if (!x.isAnswer(m.fields) || m.used != buf.size()) break;
      answer = std::move(m.fields);
      return Status::Ok;
    }
    if (m.status == ProbeMessage::Status::Bad || buf.size() > kAnswerMax) break;
    io = child.receive(buf, kAnswerMax, deadline);
    if (io != Io::Ok) {
      killIt = true;
      log::printf("probe helper {}: {}", why(io), text::escapeControl(x.what));
      return Status::Failed;
    }
  }
  killIt = true;
  log::printf("probe helper answered garbage: {}", text::escapeControl(x.what));
  return Status::Failed;
}

ProbePool::Status ProbePool::call(const Exchange& x, std::vector<std::string>& answer) noexcept {
  try {
    for (int attempt = 0;; ++attempt) {
      bool stale = false;
      Status s = callOnce(x, answer, stale);
      if (!stale || attempt > 0) return s;
    }
  } catch (const std::exception& e) {
    log::printf("probe helper error: {}", text::escapeControl(e.what()));
  } catch (...) {
    log::printf("probe helper error: {}", "unknown failure");
  }
  return Status::Failed;
}

ProbePool::Result ProbePool::probe(const std::string& path) noexcept {
  try {
    std::vector<std::string> fields;
    Exchange x{encodeProbeMessage({"probe", path}), path, limit_,
               [](const std::vector<std::string>& f) { return probeAnswer(f).has_value(); }};
    Status s = call(x, fields);
    if (s != Status::Ok) return {s, {}};
    auto a = probeAnswer(fields);
    if (!a || !a->ok) return {Status::Failed, {}};
    return {Status::Ok, std::move(a->info)};
  } catch (...) {
    return {Status::Failed, {}};  // out of memory building the request
  }
}

namespace {

bool isPictureAnswer(const std::vector<std::string>& f) { return pictureAnswer(f).has_value(); }

ProbePool::Status pictureStatus(ProbePool::Status s, const std::vector<std::string>& fields) {
  if (s != ProbePool::Status::Ok) return s;
  auto a = pictureAnswer(fields);
  return a && a->ok ? ProbePool::Status::Ok : ProbePool::Status::Failed;
}

}  // namespace

ProbePool::Status ProbePool::grab(const std::string& video, const std::string& seek, const std::string& output,
                                  std::chrono::milliseconds limit) noexcept {
  std::vector<std::string> fields;
  try {
    // A request the helper would refuse would cost the helper (it leaves a
    // conversation it cannot follow): such a picture simply fails.
    if (!helperRequest({"grab", video, seek, output})) return Status::Failed;
    Exchange x{encodeGrabRequest(video, seek, output), video, limit, isPictureAnswer};
    return pictureStatus(call(x, fields), fields);
  } catch (...) {
    return Status::Failed;  // out of memory building the request
  }
}

ProbePool::Status ProbePool::poster(const std::string& image, const std::string& output,
                                    std::chrono::milliseconds limit) noexcept {
  std::vector<std::string> fields;
  try {
    if (!helperRequest({"poster", image, output})) return Status::Failed;
    Exchange x{encodePosterRequest(image, output), image, limit, isPictureAnswer};
    return pictureStatus(call(x, fields), fields);
  } catch (...) {
    return Status::Failed;
  }
}

ProbePool::Status ProbePool::callOnce(const Exchange& x, std::vector<std::string>& answer, bool& stale) {
  Slot* slot = nullptr;
  {
    std::unique_lock l(mu_);
    for (;;) {
      if (off_) return Status::Unavailable;
      // A running idle helper first, then an idle slot to start one in.
      for (auto& s : slots_)
        if (!s.busy && s.child) {
          slot = &s;
          break;
        }
      if (!slot)
        for (auto& s : slots_)
          if (!s.busy) {
            slot = &s;
            break;
          }
      if (slot) break;
      idle_.wait(l);
    }
    slot->busy = true;
  }
  // The helper is ours until the slot is given back, with the helper when it is
  // still good; whatever happens on the way (an exception included) gives it back.
  std::optional<platform::Child> child = std::move(slot->child);
  slot->child.reset();
  bool keep = false;
  struct Release {
    ProbePool& pool;
    Slot& slot;
    std::optional<platform::Child>& child;
    bool& keep;
    ~Release() {
      {
        std::lock_guard l(pool.mu_);
        if (keep) slot.child = std::move(child);
        slot.busy = false;
      }
      child.reset();  // kills and reaps a helper not kept, outside the lock
      pool.idle_.notify_all();
    }
  } release{*this, *slot, child, keep};

  if (!child) {
    std::string error;
    child = startHelper(error);
    std::lock_guard l(mu_);
    if (!child) {
      if (++startFailures_ >= kStartFailuresMax && !off_) {
        off_ = true;
        log::printf("probe helper {} cannot run ({}): probing with ffprobe", text::escapeControl(helper_),
                    text::escapeControl(error));
      }
      return Status::Unavailable;
    }
    startFailures_ = 0;
    ++started_;
  }
  bool killIt = false;
  Status s = ask(*child, x, answer, killIt, stale);
  keep = !killIt;
  return s;
}

}  // namespace mirvado::library
