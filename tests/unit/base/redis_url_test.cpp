// BTXGATE_REDIS_URL: its two forms read into parts, the texts that are neither, and the address shown in
// log lines, which never carries the user or the password.
#include "base/redis_url.h"

#include <gtest/gtest.h>

#include "base/settings.h"

namespace btx {
namespace {

TEST(RedisUrl, ReadsBothFormsIntoTheirParts) {
  struct Case {
    const char* url;
    const char* host;
    std::int64_t port;
    const char* socket_path;
    const char* user;
    const char* password;
    std::int64_t database;
    const char* for_logs;
  };
  for (const Case c : {
           Case{"redis://cache", "cache", 6379, "", "", "", 0, "redis://cache:6379/0"},
           Case{"redis://10.0.0.5:6380/3", "10.0.0.5", 6380, "", "", "", 3, "redis://10.0.0.5:6380/3"},
           Case{"REDIS://Cache.Example/", "Cache.Example", 6379, "", "", "", 0,
                "redis://Cache.Example:6379/0"},
           Case{"redis://:s3cret@cache:7000", "cache", 7000, "", "", "s3cret", 0, "redis://cache:7000/0"},
           Case{"redis://btx:s3cret@cache/2", "cache", 6379, "", "btx", "s3cret", 2, "redis://cache:6379/2"},
           // Reserved bytes in a password, escaped or (the last "@" ends it) not.
           Case{"redis://:p%40ss%3Aw%2Fd@cache", "cache", 6379, "", "", "p@ss:w/d", 0,
                "redis://cache:6379/0"},
           Case{"redis://:p@ss/w:d@cache", "cache", 6379, "", "", "p@ss/w:d", 0, "redis://cache:6379/0"},
           Case{"redis://[::1]:6390/1", "::1", 6390, "", "", "", 1, "redis://[::1]:6390/1"},
           Case{"redis://[fe80::1]", "fe80::1", 6379, "", "", "", 0, "redis://[fe80::1]:6379/0"},
           Case{"unix:///run/redis/redis.sock", "", 0, "/run/redis/redis.sock", "", "", 0,
                "unix:///run/redis/redis.sock"},
           Case{"unix://:s3cret@/run/redis.sock", "", 0, "/run/redis.sock", "", "s3cret", 0,
                "unix:///run/redis.sock"},
       }) {
    const std::optional<RedisAddress> address = parse_redis_url(c.url);
    ASSERT_TRUE(address) << c.url;
    EXPECT_EQ(address->host, c.host) << c.url;
    EXPECT_EQ(address->port, c.port) << c.url;
    EXPECT_EQ(address->socket_path, c.socket_path) << c.url;
    EXPECT_EQ(address->user, c.user) << c.url;
    EXPECT_EQ(address->password, c.password) << c.url;
    EXPECT_EQ(address->has_password, *c.password != '\0') << c.url;
    EXPECT_EQ(address->database, c.database) << c.url;
    EXPECT_EQ(redis_url_for_logs(*address), c.for_logs) << c.url;
  }
}

TEST(RedisUrl, RefusesTextsOfNeitherForm) {
  for (const char* url : {
           "",
           "cache:6379",
           "http://cache",
           "rediss://cache",
           "redis://",
           "redis://:6379",
           "redis://cache:",
           "redis://cache:0",
           "redis://cache:65536",
           "redis://cache:63a9",
           "redis://cache/x",
           "redis://cache/-1",
           "redis://cache/0?timeout=1",
           "redis://ca che",
           "redis://[::1",
           "redis://[::1]x",
           "redis://[]",
           "redis://[::1]:",
           "redis://user@cache",
           "redis://user:@cache",
           "redis://:p%4@cache",
           "redis://:p%zz@cache",
           "unix://",
           "unix:///",
           "unix://relative.sock",
       }) {
    EXPECT_FALSE(parse_redis_url(url)) << url;
  }
}

TEST(RedisUrl, AFaultyUrlStopsStartUpWithoutShowingItsPassword) {
  Settings read;
  const char* faulty = "redis://:Hunter2-secret@cache:99999";
  const std::string message = read_settings(
      [&](const char* name) { return std::string_view(name) == "BTXGATE_REDIS_URL" ? faulty : nullptr; },
      read);
  EXPECT_NE(message.find("BTXGATE_REDIS_URL"), std::string::npos) << message;
  EXPECT_EQ(message.find("Hunter2"), std::string::npos) << message;
  EXPECT_EQ(message.find("cache"), std::string::npos) << message;

  const char* good = "redis://:Hunter2-secret@cache";
  EXPECT_EQ(read_settings(
                [&](const char* name) {
                  if (std::string_view(name) == "BTXGATE_REDIS_URL") return good;
                  if (std::string_view(name) == "BTXGATE_REDIS_TIMEOUT_MS") return "250";
                  return static_cast<const char*>(nullptr);
                },
                read),
            "");
  EXPECT_EQ(read.redis_url, good);
  EXPECT_EQ(read.redis_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(redis_url_for_logs(*parse_redis_url(read.redis_url)).find("Hunter2"), std::string::npos);
}

}  // namespace
}  // namespace btx
