// The OData feed: requests whose path is `/odata/HOST/` or below serve the tables of the portal HOST to BI
// tools that read the protocol natively (the navigator of Excel, Power BI and Tableau).
//
//   /odata/HOST/             the service document, one entity set per table of the portal's table list
//   /odata/HOST/$metadata    the metadata document, from every table's column description
//   /odata/HOST/TABLE        the table's rows as entities, with $select, $filter, $top, $skip and paging
//
// Credentials come by HTTP Basic authentication (odata/credentials.h); the webhook must belong to HOST, as
// intake requires of the other API, and every export the feed runs goes through admission and the outbound
// guard as any export does. Answers carry the protocol's statuses and error bodies (odata/answers.h); no
// secret goes into an answer or a log line.
#pragma once

#include <optional>
#include <string_view>

#include "base/body_writer.h"
#include "base/incoming_request.h"

namespace btx {

inline constexpr std::string_view kFeedPathStart = "/odata/";

// The portal host of a feed path and what follows it, or nullopt when `path` is not the feed's.
struct FeedPath {
  std::string_view host;
  std::string_view resource;  // after "/odata/HOST/": empty, "$metadata", a table, ...
};
std::optional<FeedPath> read_feed_path(std::string_view path);

// Answers a request whose path is the feed's.
void serve_feed(BodyWriter& body, const IncomingRequest& request, const FeedPath& path);

}  // namespace btx
