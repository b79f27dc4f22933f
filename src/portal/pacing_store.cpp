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

// KEYS[1]: a method's budget on a host, a hash of `used`, `reset` (absent when unknown) and `cost`
// (microseconds; Unix time for `reset`), `next` (the last reservation's number) and one field "r:N" per
// reservation, "MICROSECONDS DEADLINE". ARGV[1]: "reserve", "settle" or "exhaust"; ARGV[2]: now, ARGV[3]:
// the window (microseconds). "reserve": ARGV[4] the usable part, ARGV[5] calls wanted, ARGV[6] the cost of
// a call not known yet, ARGV[7] how soon to look again while calls in flight fill it; reply {calls, wait,
// reservation, reserved microseconds}. "settle": ARGV[4] the reservation given back ("0": none), ARGV[5]
// the share by which a cost falls, then triples of operating, reset (-1: none) and processing (-1: none).
// "exhaust": ARGV[4] when the refusal stops holding the method, ARGV[5] the whole budget. The decisions
// are those of operating_budget.h, made here so that every instance's calls are counted in one place.
constexpr const char* kBudgetScript = R"lua(
local key = KEYS[1]
local mode = ARGV[1]
local now = tonumber(ARGV[2])
local window = tonumber(ARGV[3])
local state = redis.call('HMGET', key, 'used', 'reset', 'cost')
local used = tonumber(state[1]) or 0
local reset = tonumber(state[2])
local cost = tonumber(state[3]) or 0
local function over() return reset ~= nil and now >= reset end
local function keep()
  redis.call('HSET', key, 'used', string.format('%.0f', used), 'cost', string.format('%.0f', cost))
  local left = window
  if reset then
    redis.call('HSET', key, 'reset', string.format('%.0f', reset))
    if reset > now then left = left + reset - now end
  else
    redis.call('HDEL', key, 'reset')
  end
  redis.call('PEXPIRE', key, math.floor(left / 1000) + 1000)
end
if mode == 'reserve' then
  local usable = tonumber(ARGV[4])
  local wanted = tonumber(ARGV[5])
  local unknown = tonumber(ARGV[6])
  local again = tonumber(ARGV[7])
  local reserved = 0
  local all = redis.call('HGETALL', key)
  for i = 1, #all, 2 do
    if string.sub(all[i], 1, 2) == 'r:' then
      local seconds, deadline = string.match(all[i + 1], '(%d+) (%d+)')
      if tonumber(deadline) < now then
        redis.call('HDEL', key, all[i])
      else
        reserved = reserved + tonumber(seconds)
      end
    end
  end
  local spent = used
  if over() then spent = 0 end
  local calls = 0
  local wait = again
  if cost <= 0 then
    if reserved > 0 then
      wait = again
    elseif spent + unknown > usable and not over() and reset then
      wait = reset - now
    else
      calls = 1
    end
  else
    local free = usable - spent - reserved
    if free < 0 then free = 0 end
    calls = math.floor(free / cost + 1e-9)
    if calls > wanted then calls = wanted end
    if calls <= 0 and not over() and spent + cost > usable then
      if reset then wait = reset - now else wait = window end
    end
  end
  if calls <= 0 then
    keep()
    return {0, wait, 0, 0}
  end
  local each = cost
  if each <= 0 then each = unknown end
  local id = redis.call('HINCRBY', key, 'next', 1)
  redis.call('HSET', key, 'r:' .. id, string.format('%.0f %.0f', calls * each, now + window))
  keep()
  return {calls, 0, id, calls * each}
elseif mode == 'settle' then
  if ARGV[4] ~= '0' then redis.call('HDEL', key, 'r:' .. ARGV[4]) end
  local fall = tonumber(ARGV[5])
  for i = 6, #ARGV - 2, 3 do
    local operating = tonumber(ARGV[i])
    local at = tonumber(ARGV[i + 1])
    local processing = tonumber(ARGV[i + 2])
    if over() then
      used = 0
      reset = nil
    end
    if at >= 0 and (reset == nil or at > reset) then
      reset = at
      used = operating
    elseif at >= 0 and at < reset then
      -- a late reply of a period that has ended tells nothing of the current one
    elseif operating > used then
      used = operating
    end
    if processing > 0 then
      if cost <= 0 or processing > cost then
        cost = processing
      else
        cost = cost + (processing - cost) * fall
      end
    end
  end
  keep()
  return {0}
end
reset = tonumber(ARGV[4])
local budget = tonumber(ARGV[5])
if used < budget then used = budget end
keep()
return {0}
)lua";

// The connection's scripts, in the order they were given to it.
constexpr std::size_t kBucketScriptIndex = 0;
constexpr std::size_t kBudgetScriptIndex = 1;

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

std::string in_microseconds(double seconds) { return whole(seconds * kMicroseconds); }
std::string microseconds_or_none(std::optional<double> seconds) {
  return seconds ? in_microseconds(*seconds) : std::string("-1");
}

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
  const std::string name = method_key_part(method.substr(0, method.find('?')));
  return {prefix + "bucket", prefix + "blocked:" + name, prefix + "operating:" + name};
}

PacingStore::PacingStore(RedisAddress address, std::chrono::milliseconds timeout)
    : connection_(std::move(address), timeout, {kScript, kBudgetScript}) {}

std::optional<SharedPlace> PacingStore::take_place(const PacingStoreKeys& keys, const BucketLimits& limits,
                                                   bool honour_block) {
  const ScriptLimits script = script_limits(limits);
  const std::optional<std::vector<std::int64_t>> reply =
      connection_.run_script(kBucketScriptIndex, {keys.bucket, keys.method_block},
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
  connection_.run_script(kBucketScriptIndex, {keys.bucket, keys.method_block},
                         {"full", script.interval, script.room, script.burst, "0"});
}

void PacingStore::block_method(const PacingStoreKeys& keys, double seconds) {
  if (!(seconds > 0)) return;
  const double milliseconds = std::ceil(std::min(seconds, kLongestBlockSeconds) * 1000);
  connection_.run_script(kBucketScriptIndex, {keys.bucket, keys.method_block},
                         {"block", "0", "0", "0", whole(milliseconds)});
}

std::optional<SharedReservation> PacingStore::reserve_operating(const PacingStoreKeys& keys,
                                                                const OperatingLimits& limits, double now,
                                                                std::int64_t wanted) {
  const std::optional<std::vector<std::int64_t>> reply = connection_.run_script(
      kBudgetScriptIndex, {keys.operating_budget},
      {"reserve", in_microseconds(now), in_microseconds(limits.window), in_microseconds(limits.usable),
       std::to_string(wanted), in_microseconds(kUnknownCallCost), in_microseconds(kBudgetLookAgainSeconds)});
  if (!reply || reply->size() != 4) return std::nullopt;
  SharedReservation reserved;
  reserved.room.calls = std::max<std::int64_t>(0, (*reply)[0]);
  reserved.room.look_again_at =
      now + static_cast<double>(std::max<std::int64_t>(0, (*reply)[1])) / kMicroseconds;
  reserved.reservation = (*reply)[2];
  reserved.seconds = static_cast<double>((*reply)[3]) / kMicroseconds;
  return reserved;
}

bool PacingStore::settle_operating(const PacingStoreKeys& keys, const OperatingLimits& limits, double now,
                                   std::int64_t reservation, const std::vector<OperatingReport>& reports) {
  std::vector<std::string> arguments = {"settle", in_microseconds(now), in_microseconds(limits.window),
                                        std::to_string(reservation), std::to_string(kCostFallWeight)};
  for (const OperatingReport& report : reports) {
    arguments.push_back(in_microseconds(report.operating));
    arguments.push_back(microseconds_or_none(report.reset_at));
    arguments.push_back(microseconds_or_none(report.processing));
  }
  return connection_.run_script(kBudgetScriptIndex, {keys.operating_budget}, arguments).has_value();
}

void PacingStore::exhaust_operating(const PacingStoreKeys& keys, const OperatingLimits& limits,
                                    std::optional<double> reset_at, double now) {
  connection_.run_script(
      kBudgetScriptIndex, {keys.operating_budget},
      {"exhaust", in_microseconds(now), in_microseconds(limits.window),
       in_microseconds(operating_refusal_ends(reset_at, now)), in_microseconds(limits.budget)});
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
