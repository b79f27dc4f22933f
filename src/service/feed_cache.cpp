#include "service/feed_cache.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>

#include "base/memory_budget.h"
#include "base/request_memory.h"
#include "base/settings.h"

namespace btx {
namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
  Clock::time_point expires;
  std::shared_ptr<const FeedTables> tables;  // nullptr while it is built
  std::int64_t bytes = 0;                    // charged to the memory limit while it is kept
};

struct Cache {
  std::mutex mutex;
  std::condition_variable built;
  std::map<std::string, Entry> entries;
  std::int64_t kept_bytes = 0;
};

using Entries = std::map<std::string, Entry>;

void give_way(std::int64_t lacking);

Cache& cache() {
  static Cache& instance = []() -> Cache& {
    static Cache made;
    process_memory_budget().keep_giving_way(give_way);
    return made;
  }();
  return instance;
}

std::string hex16(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// FNV-1a over the salt and the text.
std::uint64_t salted_hash(std::uint64_t salt, std::string_view text) {
  std::uint64_t hash = 14695981039346656037ULL ^ salt;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

const std::array<std::uint64_t, 2>& salts() {
  static const std::array<std::uint64_t, 2> values = [] {
    std::random_device device;
    std::array<std::uint64_t, 2> drawn{};
    for (std::uint64_t& salt : drawn) salt = (std::uint64_t{device()} << 32) ^ device();
    return drawn;
  }();
  return values;
}

// What a text holds beyond its own object: nothing while it fits in it.
std::int64_t text_bytes(const std::string& text) {
  return text.capacity() > std::string().capacity() ? static_cast<std::int64_t>(text.capacity()) + 1 : 0;
}

// An estimate of what an entry holds: its key and node, the tables, their properties and texts.
std::int64_t entry_bytes(const std::string& key, const FeedTables& tables) {
  constexpr std::int64_t kNodeBytes = sizeof(Entries::value_type) + 4 * sizeof(void*);
  std::int64_t bytes = kNodeBytes + text_bytes(key) + sizeof(FeedTables);
  bytes += static_cast<std::int64_t>(tables.capacity() * sizeof(odata::FeedTable));
  for (const odata::FeedTable& table : tables) {
    bytes += text_bytes(table.title) + text_bytes(table.type.name) + text_bytes(table.type.table);
    bytes += static_cast<std::int64_t>(table.type.properties.capacity() * sizeof(odata::Property));
    for (const odata::Property& property : table.type.properties) {
      bytes += text_bytes(property.name) + text_bytes(property.code) + text_bytes(property.title);
    }
  }
  return bytes;
}

// Removes an entry, giving back the memory it was charged.
Entries::iterator erase_entry(Cache& c, Entries::iterator entry) {
  if (entry->second.bytes > 0) {
    process_memory_budget().stop_keeping(entry->second.bytes);
    c.kept_bytes -= entry->second.bytes;
  }
  return c.entries.erase(entry);
}

// Pushes out the kept entry that expires first (the oldest: every entry is kept as long), giving back the
// bytes it was charged; 0 when none is kept (every entry is being built).
std::int64_t push_out_oldest(Cache& c) {
  auto first = c.entries.end();
  for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
    if (it->second.tables && (first == c.entries.end() || it->second.expires < first->second.expires)) {
      first = it;
    }
  }
  if (first == c.entries.end()) return 0;
  const std::int64_t bytes = first->second.bytes;  // never 0: only a charged entry is kept
  erase_entry(c, first);
  return bytes;
}

// Room for one more entry: the expired ones go, then the one that expires first.
void make_room(Cache& c, Clock::time_point now) {
  for (auto it = c.entries.begin(); it != c.entries.end();) {
    it = it->second.tables && it->second.expires <= now ? erase_entry(c, it) : std::next(it);
  }
  while (c.entries.size() >= kFeedCacheEntries) {
    if (push_out_oldest(c) == 0) return;
  }
}

// An export lacks `lacking` bytes beside the kept entries: the entries that expire first go until it has
// them, or none is left.
void give_way(std::int64_t lacking) {
  Cache& c = cache();
  const std::lock_guard lock(c.mutex);
  while (lacking > 0) {
    const std::int64_t given_back = push_out_oldest(c);
    if (given_back == 0) return;
    lacking -= given_back;
  }
}

// Charges `bytes` for a new entry to the memory limit, pushing out the entries that expire first while it
// does not fit; false, with no entry pushed out, when it would not fit even beside none of them. While an
// export waits for room nothing may be kept: the entries go then all the same (their room is that
// export's), and the new one is not kept.
bool charge_entry(Cache& c, std::int64_t bytes) {
  MemoryBudget& budget = process_memory_budget();
  if (bytes > budget.room_to_keep() + c.kept_bytes) return false;
  while (!budget.keep(bytes)) {
    if (push_out_oldest(c) == 0) return false;
  }
  c.kept_bytes += bytes;
  return true;
}

}  // namespace

std::string feed_cache_key(std::string_view host, const odata::Credentials& credentials) {
  std::string secret = credentials.webhook;
  secret += '\n';
  secret += credentials.key;
  std::string key(host);
  key += '#';
  for (const std::uint64_t salt : salts()) key += hex16(salted_hash(salt, secret));
  return key;
}

std::shared_ptr<const FeedTables> kept_feed_tables(const std::string& key) {
  Cache& c = cache();
  const std::lock_guard lock(c.mutex);
  const auto found = c.entries.find(key);
  if (found == c.entries.end() || !found->second.tables || found->second.expires <= Clock::now()) return {};
  return found->second.tables;
}

std::shared_ptr<const FeedTables> feed_tables_for(const std::string& key,
                                                  const std::function<std::optional<FeedBuild>()>& build) {
  const auto ttl = settings().odata_metadata_ttl;
  if (ttl.count() == 0) {
    std::optional<FeedBuild> built = build();
    return built ? std::make_shared<const FeedTables>(std::move(built->tables)) : nullptr;
  }
  Cache& c = cache();
  {
    std::unique_lock lock(c.mutex);
    while (true) {
      const auto found = c.entries.find(key);
      if (found == c.entries.end()) break;
      if (found->second.tables && found->second.expires > Clock::now()) return found->second.tables;
      if (found->second.tables) {
        erase_entry(c, found);
        break;
      }
      c.built.wait(lock);
    }
    make_room(c, Clock::now());
    c.entries[key] = Entry{};
  }
  std::optional<FeedBuild> built;
  try {
    built = build();
  } catch (...) {
    const std::lock_guard lock(c.mutex);
    c.entries.erase(key);
    c.built.notify_all();
    throw;
  }
  std::shared_ptr<const FeedTables> tables =
      built ? std::make_shared<const FeedTables>(std::move(built->tables)) : nullptr;
  const std::lock_guard lock(c.mutex);
  const std::int64_t bytes = tables && built->complete ? entry_bytes(key, *tables) : 0;
  // The placeholder goes first, so that it is never taken for an entry to push out.
  c.entries.erase(key);
  if (bytes > 0 && charge_entry(c, bytes)) {
    c.entries[key] = Entry{.expires = Clock::now() + ttl, .tables = tables, .bytes = bytes};
  }
  c.built.notify_all();
  return tables;
}

}  // namespace btx
