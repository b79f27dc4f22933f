// Where a request goes: a path under `/odata/HOST/` is the OData feed (feed.h); every other path is the
// array-of-arrays API (intake.h), which reads the query alone and answers every path alike.
#pragma once

#include "base/body_writer.h"
#include "base/incoming_request.h"

namespace btx {

// The service's one handler.
void serve_request(BodyWriter& body, const IncomingRequest& request);

}  // namespace btx
