/*
 * Hands a request to one of two handlers, chosen by its path.
 */
#include "service/routing.h"

#include "service/feed.h"
#include "service/intake.h"

namespace btx {

void serve_request(BodyWriter& body, const IncomingRequest& request) {
  // Without the early return, both handlers would write to `body`.
  if (const std::optional<FeedPath> feed = read_feed_path(request.path)) {
    serve_feed(body, request, *feed);
    return;
  }
  handle_request(body, request.query);
}

}  // namespace btx
