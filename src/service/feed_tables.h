// The feed's tables: the portal's table list and each table's column description, read through the same
// exports that answer `table=_tables` and `describe=1`, and turned into the entity types of the feed.
//
// Each of those exports runs as any export does (admission, the outbound guard, paced calls) into a body
// kept in memory; its answer, or the error envelope in its place, is read back here. An error is judged
// for the feed: a portal that refuses the webhook's token or the key asks for other credentials (401), an
// overload is one (503), every other portal failure is the portal's (502).
//
// The REST tables' fields calls, one a table, go together through the portal's `batch` method instead (up
// to 50 in one portal call, admitted and paced as an export's call), each command's result read as the
// fields call made alone would be: a navigator's metadata then costs the portal its connector calls and a
// few more. A table the batch leaves without an answer (the batch failed, or its command was refused for
// a limit) is described alone, through its export.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/body_writer.h"
#include "base/request_outcome.h"
#include "json/value.h"
#include "odata/answers.h"
#include "odata/metadata.h"
#include "service/feed_cache.h"
#include "service/intake.h"
#include "table/column_description.h"

namespace btx {

// The rows an export answered for the feed (header row first), or why it failed.
struct FeedExport {
  bool ok = false;
  std::vector<json::Value> rows;  // each an array of cells
  odata::Failure failure = odata::Failure::portal;
  std::string message;
  RequestOutcome outcome = RequestOutcome::none;  // as the export set it
  bool left_out_for_now = false;                  // it left a part out for a reason that may pass
};

// Runs the export `values` asks for into memory; `client` tells whether the client has left.
FeedExport run_feed_export(const RequestValues& values, BodyWriter& client);

// The failure a message of the error envelope stands for, with the outcome its export set.
odata::Failure feed_failure(std::string_view message, RequestOutcome outcome);

// Whether a failed export was refused for good: the portal's error names a scope or an access the
// credentials lack, or a method or table the portal does not have. Any other failure (the portal
// unreachable or timed out, a server error, a limit, an answer of another shape) may pass.
bool refused_for_good(const FeedExport& failed);

// The code of the identifier column of `table` (the catalogue's identifier field, or the connector field
// the windows go by); empty when it has none, or the table is not in the catalogue.
std::string identifier_code(std::string_view table);

// Whether the catalogue has `table` (the table list included).
bool feed_has_table(std::string_view table);

// The feed table of `table` whose columns `columns` describe.
odata::FeedTable feed_table_of(std::string_view table, std::string_view title,
                               const std::vector<ColumnDescription>& columns);

// The feed table of `table`, from its column description; nullopt with `failure` set when the
// description fails.
std::optional<odata::FeedTable> describe_feed_table(const RequestValues& base, std::string_view table,
                                                    std::string_view title, BodyWriter& client,
                                                    FeedExport& failure);

// Every table of the table list with its description (the REST tables' fields calls sent together through
// the portal's `batch` method, each table the batches leave out described alone); a table whose
// description fails for any reason but the credentials or an overload is left out, and the build is
// complete only when every table left out was refused for good. nullopt with `failure` set otherwise.
std::optional<FeedBuild> read_feed_tables(const RequestValues& base, BodyWriter& client, FeedExport& failure);

}  // namespace btx
