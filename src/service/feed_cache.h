// The feed's tables kept per portal and set of credentials, so that a BI tool's navigator, which asks for
// the metadata again and again, costs the portal its description calls once in a while only.
//
// An entry is keyed by the portal host and a salted hash of the credentials (never by a secret: the salt is
// drawn at start-up and lives in memory only), and kept for BTXGATE_ODATA_METADATA_TTL_MS. At most
// kFeedCacheEntries are kept; a new one pushes out the one that expires first. Requests for an entry being
// built wait for that building instead of starting their own. Only complete builds are kept.
//
// What an entry holds is charged to the service's memory limit while it is kept, and given back when it
// goes. It takes spare room alone (base/memory_budget.h: half of the limit stays free for exports, and
// nobody waits for room): a new entry that does not fit pushes out the entries that expire first until it
// does; one that would not fit beside none of them (exports hold the memory, or it is that large) answers
// its own request and is not kept, and no entry is pushed out for it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "odata/credentials.h"
#include "odata/metadata.h"

namespace btx {

inline constexpr std::size_t kFeedCacheEntries = 256;

using FeedTables = std::vector<odata::FeedTable>;

// What one building gave: the tables, and whether every table in them was described or refused for good.
// Only a complete build is kept: one that missed a table for a passing reason (the portal unreachable, a
// server error, a time-out) would hide that table for the whole time entries are kept.
struct FeedBuild {
  FeedTables tables;
  bool complete = true;
};

// The cache key of `host` and `credentials`: the host and a hash of the credentials.
std::string feed_cache_key(std::string_view host, const odata::Credentials& credentials);

// The tables kept under `key`, when still fresh; nullptr otherwise. Never waits.
std::shared_ptr<const FeedTables> kept_feed_tables(const std::string& key);

// The tables kept under `key`, or those `build` gives (then kept when complete; an incomplete build is
// handed to this caller alone, and nullopt to no one: this caller gets nullptr, and each waiter then builds
// for itself).
std::shared_ptr<const FeedTables> feed_tables_for(const std::string& key,
                                                  const std::function<std::optional<FeedBuild>()>& build);

}  // namespace btx
