// The probe helper pool; see probe_pool.h.
//
// A request takes a slot under mu_, then works with that slot's helper without
// the lock, so a slow file holds up only its own request.
#include "library/probe_pool.h"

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
// A helper gets this long to start and greet, at most the request limit.
constexpr std::chrono::milliseconds kStartLimit{10000};

}  // namespace

ProbePool::ProbePool(std::string helper, size_t size, std::chrono::milliseconds limit)
    : helper_(std::move(helper)), limit_(limit), slots_(size == 0 ? 1 : size) {}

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
  auto deadline = platform::Child::Clock::now() + std::min(limit_, kStartLimit);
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

ProbePool::Result ProbePool::ask(platform::Child& child, const std::string& path, bool& killIt) {
  using Io = platform::Child::Io;
  Result r{Status::Failed, {}};
  auto deadline = platform::Child::Clock::now() + limit_;
  auto why = [&](Io io) {
    return io == Io::Timeout ? "killed after the time limit" : io == Io::Closed ? "ended" : "i/o error";
  };
  Io io = child.send(encodeProbeMessage({"probe", path}), deadline);
  if (io != Io::Ok) {
    killIt = true;
    log::printf("probe helper {}: {}", why(io), text::escapeControl(path));
    return r;
  }
  std::string buf;
  for (;;) {
    auto m = parseProbeMessage(buf);
    if (m.status == ProbeMessage::Status::Complete) {
      auto a = probeAnswer(m.fields);
      // An answer comes alone: anything after it, or anything that is not an
      // answer, means the helper is not in step any more.
      if (!a || m.used != buf.size()) break;
      if (a->ok) r = {Status::Ok, std::move(a->info)};
      return r;
    }
    if (m.status == ProbeMessage::Status::Bad || buf.size() > kAnswerMax) break;
    io = child.receive(buf, kAnswerMax, deadline);
    if (io != Io::Ok) {
      killIt = true;
      log::printf("probe helper {}: {}", why(io), text::escapeControl(path));
      return r;
    }
  }
  killIt = true;
  log::printf("probe helper answered garbage: {}", text::escapeControl(path));
  return r;
}

ProbePool::Result ProbePool::probe(const std::string& path) noexcept {
  try {
    Slot* slot = nullptr;
    std::optional<platform::Child> child;
    {
      std::unique_lock l(mu_);
      for (;;) {
        if (off_) return {Status::Unavailable, {}};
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
      child = std::move(slot->child);
      slot->child.reset();
    }
    // Gives the slot back (with its helper when it is still good).
    auto release = [&](bool keep) {
      {
        std::lock_guard l(mu_);
        if (keep) slot->child = std::move(child);
        slot->busy = false;
      }
      if (!keep) child.reset();  // kills and reaps, outside the lock
      idle_.notify_one();
    };

    if (!child) {
      std::string error;
      child = startHelper(error);
      std::lock_guard l(mu_);
      if (!child) {
        if (++startFailures_ >= kStartFailuresMax && !off_) {
          off_ = true;
          log::printf("probe helper {} cannot run ({}): probing with ffprobe",
                      text::escapeControl(helper_), text::escapeControl(error));
        }
        slot->busy = false;
        idle_.notify_all();
        return {Status::Unavailable, {}};
      }
      startFailures_ = 0;
      ++started_;
    }
    bool killIt = false;
    Result r;
    try {
      r = ask(*child, path, killIt);
    } catch (...) {
      killIt = true;
      r = {Status::Failed, {}};
    }
    release(!killIt);
    return r;
  } catch (const std::exception& e) {
    log::printf("probe helper error: {}", text::escapeControl(e.what()));
  } catch (...) {
    log::printf("probe helper error: {}", "unknown failure");
  }
  return {Status::Failed, {}};
}

}  // namespace mirvado::library
