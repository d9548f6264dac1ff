// Answers kept between requests: see answer_cache.h.
#include "api/answer_cache.h"

#include <fmt/format.h>

namespace mirvado::api {

namespace {
// Bookkeeping of one entry beyond its bytes: map node, list node, key copies.
constexpr size_t kSlotOverhead = 160;
}  // namespace

size_t AnswerCache::cost(std::string_view key, const CachedAnswer& v) {
  // The key is held twice: in the map and in the recency list.
  size_t tags = 0;
  for (const std::string& t : v.Tags) tags += sizeof(std::string) + t.size();
  return 2 * key.size() + v.Text.size() + tags + v.IDs.size() * sizeof(int64_t) +
         sizeof(CachedAnswer) + kSlotOverhead;
}

void AnswerCache::dropLocked(
    std::unordered_map<std::string, Slot, Hash, std::equal_to<>>::iterator it) {
  bytes_ -= it->second.cost;
  lru_.erase(it->second.lru);
  map_.erase(it);
}

std::shared_ptr<const CachedAnswer> AnswerCache::get(std::string_view key, uint64_t generation) {
  std::shared_ptr<const CachedAnswer> hit;
  {
    std::lock_guard lk(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    if (it->second.generation != generation) {
      // Built before a write: it can never be served again. The value itself may be
      // released outside the lock below.
      hit = std::move(it->second.value);
      dropLocked(it);
      return nullptr;
    }
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    hit = it->second.value;
  }
  return hit;
}

void AnswerCache::put(std::string key, uint64_t builtAt, uint64_t current, CachedAnswer value) {
  if (builtAt != current) return;
  const size_t c = cost(key, value);
  if (c > budget_) return;
  auto shared = std::make_shared<const CachedAnswer>(std::move(value));
  std::vector<std::shared_ptr<const CachedAnswer>> released;  // freed after the lock
  std::lock_guard lk(mu_);
  if (auto it = map_.find(key); it != map_.end()) {
    // A newer build wins; an older one (a slow request that started before a
    // write) must not replace what a later request stored.
    if (it->second.generation > builtAt) return;
    released.push_back(std::move(it->second.value));
    dropLocked(it);
  }
  while (bytes_ + c > budget_ && !lru_.empty()) {
    auto victim = map_.find(lru_.back());
    released.push_back(std::move(victim->second.value));
    dropLocked(victim);
  }
  lru_.push_front(key);
  Slot& s = map_[std::move(key)];
  s.generation = builtAt;
  s.value = std::move(shared);
  s.cost = c;
  s.lru = lru_.begin();
  bytes_ += c;
}

size_t AnswerCache::bytes() {
  std::lock_guard lk(mu_);
  return bytes_;
}

size_t AnswerCache::entries() {
  std::lock_guard lk(mu_);
  return map_.size();
}

void keyField(std::string& key, std::string_view field) {
  fmt::format_to(std::back_inserter(key), "{}:", field.size());
  key.append(field);
}

void keyField(std::string& key, int64_t field) {
  const fmt::format_int f(field);
  keyField(key, std::string_view(f.data(), f.size()));
}

}  // namespace mirvado::api
