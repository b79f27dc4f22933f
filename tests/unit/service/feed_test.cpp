// Which paths are the feed's, and how the feed judges what an export's error envelope says.
#include "service/feed.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "service/admission.h"
#include "service/catalogue.h"
#include "service/feed_tables.h"

namespace btx {
namespace {

// A feed path is "/odata/", matched from the start and with its case, then a host segment that a
// slash must close. Only that closing slash cuts: "/odata/h/crm_deal/$count" gives host "h" and
// resource "crm_deal/$count", while "/odata/example.bitrix24.ru" has no closing slash and is no
// feed path.
TEST(ReadFeedPath, TheHostSegmentAndWhatFollowsIt) {
  struct Case {
    const char* path;
    bool feed;
    const char* host;
    const char* resource;
  };
  const std::vector<Case> cases = {
      {"/odata/example.bitrix24.ru/", true, "example.bitrix24.ru", ""},
      {"/odata/example.bitrix24.ru/$metadata", true, "example.bitrix24.ru", "$metadata"},
      {"/odata/127.0.0.1:8443/crm_deal", true, "127.0.0.1:8443", "crm_deal"},
      {"/odata/h/crm_deal/$count", true, "h", "crm_deal/$count"},
      {"/odata/example.bitrix24.ru", false, "", ""},
      {"/odata/", false, "", ""},
      {"/odata", false, "", ""},
      {"/", false, "", ""},
      {"/x/odata/h/", false, "", ""},
      {"/OData/h/", false, "", ""},
  };
  for (const Case& c : cases) {
    const std::optional<FeedPath> path = read_feed_path(c.path);
    ASSERT_EQ(path.has_value(), c.feed) << c.path;
    // A path that is no feed path gives no value, so there is no host or resource to compare.
    if (!path) continue;
    EXPECT_EQ(path->host, c.host) << c.path;
    EXPECT_EQ(path->resource, c.resource) << c.path;
  }
}

// The outcome alone does not settle the failure: four cases share portal_error, and there the code
// at the head of the message decides. It has to match as a whole word, with or without a
// description in brackets, so "invalid_token (…)" is unauthorized but "invalid_tokens" is a plain
// portal failure.
TEST(FeedFailure, CredentialsOverloadAndMissingTablesHaveTheirOwnStatuses) {
  struct Case {
    std::string message;
    RequestOutcome outcome;
    odata::Failure failure;
  };
  const std::vector<Case> cases = {
      {"invalid_token (The access token provided is invalid)", RequestOutcome::portal_error,
       odata::Failure::unauthorized},
      {"NO_AUTH_FOUND", RequestOutcome::portal_error, odata::Failure::unauthorized},
      {"invalid_tokens", RequestOutcome::portal_error, odata::Failure::portal},
      {"QUERY_LIMIT_EXCEEDED (Too many requests)", RequestOutcome::portal_error, odata::Failure::portal},
      {std::string(kOverloadMessage), RequestOutcome::overloaded, odata::Failure::overloaded},
      {std::string(kNoRowMessage) + "api_nothing", RequestOutcome::refused, odata::Failure::not_found},
      {"Портал недоступен", RequestOutcome::portal_unreachable, odata::Failure::portal},
  };
  for (const Case& c : cases) EXPECT_EQ(feed_failure(c.message, c.outcome), c.failure) << c.message;
}

}  // namespace
}  // namespace btx
