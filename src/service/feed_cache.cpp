#include "service/feed_cache.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>

#include "base/settings.h"

namespace btx {
namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
  Clock::time_point expires;
  std::shared_ptr<const FeedTables> tables;  // nullptr while it is built
};

struct Cache {
  std::mutex mutex;
  std::condition_variable built;
  std::map<std::string, Entry> entries;
};

Cache& cache() {
  static Cache instance;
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

// Room for one more entry: the expired ones go, then the one that expires first.
void make_room(std::map<std::string, Entry>& entries, Clock::time_point now) {
  std::erase_if(entries,
                [now](const auto& item) { return item.second.tables && item.second.expires <= now; });
  while (entries.size() >= kFeedCacheEntries) {
    auto first = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->second.tables && (first == entries.end() || it->second.expires < first->second.expires)) {
        first = it;
      }
    }
    if (first == entries.end()) return;  // every entry is being built
    entries.erase(first);
  }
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
        c.entries.erase(found);
        break;
      }
      c.built.wait(lock);
    }
    make_room(c.entries, Clock::now());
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
  if (tables && built->complete) {
    c.entries[key] = Entry{.expires = Clock::now() + ttl, .tables = tables};
  } else {
    c.entries.erase(key);
  }
  c.built.notify_all();
  return tables;
}

}  // namespace btx
