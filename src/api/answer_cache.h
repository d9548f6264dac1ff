// Answers of the browsing endpoints kept between requests. Card lists change only
// when the catalog or a viewer's progress changes, and every such change is a
// write through the one Store, which raises its generation (store.h). An entry
// is served only while the generation it was built under is still the store's
// current one, so any write drops every entry at once without a scan.
//
// A request builds its answer with the generation read BEFORE its queries and
// offers it with that number; an entry whose generation is no longer current is
// refused (or, when a write lands after the check, never served), so an answer
// built from a state older than a finished write is never handed out.
//
// Memory is bounded by a byte budget over keys and values; the least recently
// used entries go first. A value larger than the whole budget is not kept.
//
// Thread safety: every member may be called from any number of threads at once;
// one mutex guards the map and the recency list, held only for the lookup or the
// insertion itself. Values are immutable and shared, so a hit copies no more than
// a pointer under the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mirvado::api {

// What one entry holds; each user of the cache fills the parts it needs.
struct CachedAnswer {
  std::string Text;           // answer bytes, or a frame split at `Split`
  size_t Split = 0;           // where a frame's variable part goes
  std::vector<int64_t> IDs;   // a list of item ids
  std::vector<std::string> Tags;  // short texts the user of the entry needs again
};

class AnswerCache {
 public:
  // The default budget: a few hundred home and search answers of a large catalog.
  static constexpr size_t kDefaultBudget = 16u << 20;

  explicit AnswerCache(size_t budgetBytes = kDefaultBudget) : budget_(budgetBytes) {}
  AnswerCache(const AnswerCache&) = delete;
  AnswerCache& operator=(const AnswerCache&) = delete;

  // The entry of `key` when it was built under `generation`; none otherwise. A
  // stale entry found on the way is dropped.
  std::shared_ptr<const CachedAnswer> get(std::string_view key, uint64_t generation);

  // Keeps `value` under `key` as built under `builtAt`, unless `current` (the
  // store's generation now) differs, which means a write finished since the
  // answer's reads began. Replaces an older entry of the key.
  void put(std::string key, uint64_t builtAt, uint64_t current, CachedAnswer value);

  // Observations for tests and diagnostics.
  size_t bytes();
  size_t entries();
  size_t budget() const { return budget_; }

  // What an entry of this key and value counts against the budget.
  static size_t cost(std::string_view key, const CachedAnswer& v);

 private:
  struct Slot {
    uint64_t generation = 0;
    std::shared_ptr<const CachedAnswer> value;
    size_t cost = 0;
    std::list<std::string>::iterator lru;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void dropLocked(std::unordered_map<std::string, Slot, Hash, std::equal_to<>>::iterator it);

  const size_t budget_;
  std::mutex mu_;
  std::list<std::string> lru_;  // keys, most recently used first
  std::unordered_map<std::string, Slot, Hash, std::equal_to<>> map_;
  size_t bytes_ = 0;
};

// Appends one field of a cache key: its length, ":", the bytes. Length-prefixed
// fields cannot run into each other, whatever bytes a query text or a Host
// header holds.
void keyField(std::string& key, std::string_view field);
void keyField(std::string& key, int64_t field);

}  // namespace mirvado::api
