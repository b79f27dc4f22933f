#include "portal/pacing_store.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "base/settings.h"

namespace btx {
namespace {

// KEYS[1]: when the host's bucket will have drained empty (microseconds, server clock); KEYS[2]: present
// while the method is blocked. ARGV[1]: "take", "full" or "block"; ARGV[2]: microseconds one request takes
// to drain; ARGV[3]: microseconds of requests the bucket may hold when a request goes (its usable part less
// that request); ARGV[4]: microseconds of the whole burst; ARGV[5]: for "take" "1" to honour a block, for
// "block" its milliseconds. Reply: {1, block's microseconds left, backlog} or {0, wait in microseconds,
// backlog}, the backlog being the microseconds of requests in the bucket.
constexpr const char* kScript = R"lua(
if redis.replicate_commands then redis.replicate_commands() end
local clock = redis.call('TIME')
local now = tonumber(clock[1]) * 1000000 + tonumber(clock[2])
local drained = tonumber(redis.call('GET', KEYS[1])) or now
if drained < now then drained = now end
local function keep()
  redis.call('SET', KEYS[1], string.format('%.0f', drained), 'PX', math.floor((drained - now) / 1000) + 1000)
end
local mode = ARGV[1]
if mode == 'take' then
  if ARGV[5] == '1' then
    local blocked = redis.call('PTTL', KEYS[2])
    if blocked > 0 then return {1, blocked * 1000, drained - now} end
  end
  local go = drained - tonumber(ARGV[3])
  if go < now then go = now end
  drained = drained + tonumber(ARGV[2])
  keep()
  return {0, go - now, drained - now}
elseif mode == 'full' then
  local full = now + tonumber(ARGV[4])
  if drained < full then drained = full end
  keep()
  return {0, 0, drained - now}
end
local block = tonumber(ARGV[5])
if redis.call('PTTL', KEYS[2]) < block then redis.call('SET', KEYS[2], '1', 'PX', block) end
return {0, 0, drained - now}
)lua";

constexpr double kMicroseconds = 1e6;
// A block is kept no longer than a day, whatever reset time a portal names.
constexpr double kLongestBlockSeconds = 86400;

// FNV-1a, 64 bits. Not a secret-keeping hash: the host is no secret, and anyone may already pace calls
// to any portal host through the service; the hash only keeps key names short and free of odd bytes.
std::uint64_t host_hash(std::string_view host) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : host) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

std::string hex16(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i) {
    text[static_cast<std::size_t>(i)] = kDigits[value & 15];
    value >>= 4;
  }
  return text;
}

// A method's name as it goes into a key: the name when it is made of letters, digits, "." and "_" (every
// portal method is), else a hash of it.
std::string method_key_part(std::string_view method) {
  bool plain = !method.empty() && method.size() <= 100;
  for (const char c : method) {
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_');
  }
  return plain ? std::string(method) : "#" + hex16(host_hash(method));
}

std::string whole(double value) { return std::to_string(static_cast<std::int64_t>(std::llround(value))); }

struct ScriptLimits {
  std::string interval;
  std::string room;
  std::string burst;
  double interval_us;
};

ScriptLimits script_limits(const BucketLimits& limits) {
  const double interval = kMicroseconds / limits.rate;
  return {whole(interval), whole(std::max(0.0, limits.usable - 1) * interval), whole(limits.burst * interval),
          interval};
}

}  // namespace

PacingStoreKeys pacing_store_keys(std::string_view host, std::string_view method) {
  const std::string prefix = "btxgate:{" + hex16(host_hash(host)) + "}:";
  return {prefix + "bucket", prefix + "blocked:" + method_key_part(method.substr(0, method.find('?')))};
}

PacingStore::PacingStore(RedisAddress address, std::chrono::milliseconds timeout)
    : connection_(std::move(address), timeout, kScript) {}

std::optional<SharedPlace> PacingStore::take_place(const PacingStoreKeys& keys, const BucketLimits& limits,
                                                   bool honour_block) {
  const ScriptLimits script = script_limits(limits);
  const std::optional<std::vector<std::int64_t>> reply =
      connection_.run_script({keys.bucket, keys.method_block},
                             {"take", script.interval, script.room, script.burst, honour_block ? "1" : "0"});
  if (!reply || reply->size() != 3) return std::nullopt;
  SharedPlace place;
  const std::int64_t microseconds = std::max<std::int64_t>(0, (*reply)[1]);
  if ((*reply)[0] == 1) {
    place.method_blocked = std::chrono::milliseconds((microseconds + 999) / 1000);
    return place;
  }
  place.wait = std::chrono::duration_cast<PacingClock::duration>(std::chrono::microseconds(microseconds));
  place.level = static_cast<double>((*reply)[2]) / script.interval_us;
  return place;
}

void PacingStore::mark_full(const PacingStoreKeys& keys, const BucketLimits& limits) {
  const ScriptLimits script = script_limits(limits);
  connection_.run_script({keys.bucket, keys.method_block},
                         {"full", script.interval, script.room, script.burst, "0"});
}

void PacingStore::block_method(const PacingStoreKeys& keys, double seconds) {
  if (!(seconds > 0)) return;
  const double milliseconds = std::ceil(std::min(seconds, kLongestBlockSeconds) * 1000);
  connection_.run_script({keys.bucket, keys.method_block}, {"block", "0", "0", "0", whole(milliseconds)});
}

PacingStore* pacing_store() {
  // Made on first use, after the settings were read, and never destroyed: request threads may still use it
  // while the process ends.
  static PacingStore* const store = []() -> PacingStore* {
    const Settings& s = settings();
    if (s.redis_url.empty()) return nullptr;
    std::optional<RedisAddress> address = parse_redis_url(s.redis_url);
    if (!address) return nullptr;
    return new PacingStore(std::move(*address), s.redis_timeout);
  }();
  return store;
}

}  // namespace btx
