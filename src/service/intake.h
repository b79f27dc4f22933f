// Request intake: reading the query string, splitting the field list and refusing incomplete requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/body_writer.h"
#include "base/incremental_keys.h"
#include "table/header_titles.h"
#include "table/table_writer.h"

namespace btx {

// The values a request carries, as decoded from its query string.
struct RequestValues {
  std::string mode;  // accepted, no effect
  std::string address;
  std::string key;
  std::string table;
  std::string webhook;
  std::string select;                    // as sent
  std::vector<std::string> select_list;  // `select` cut at every ","
  std::string id_range;                  // "diapazon": "min:max"
  std::string format;                    // "format": json (also when empty), csv, tsv, ndjson or xlsx
  std::string byte_order_mark;           // "bom": "1" (CSV and TSV only), else absent
  IncrementalKeys incremental;           // since_id, created_*, modified_*: all absent by default
  // The keys that make a table analyst-ready; each absent by default, which leaves every answer as it was.
  bool describe = false;                   // "describe=1": the column description instead of the rows
  bool types = false;                      // "types=1": each cell in its column's type where nothing is lost
  bool labels = false;                     // "labels=1": a label column after each column that has labels
  HeaderNames header = HeaderNames::code;  // "header=code" or "header=title"
  std::string_view malformed_key;          // the first of those four keys whose value is refused, or empty
  // Set by the OData feed alone: where a BI table's windows start on a next page (BiExportSettings).
  std::string first_window;
};

// The first value of `key` in `raw_query` under the service's query rules (pieces holding ";" dropped,
// "+" and %XX decoded, a piece with a malformed escape dropped); the empty text when absent.
std::string query_value(std::string_view raw_query, std::string_view key);

// The table format a "format" value names (the empty text is JSON); nullopt for any other value.
std::optional<TableFormat> table_format(std::string_view format);

// The host the BI connector's calls for `address` go to, as portal/url.h reads it (the form in which hosts
// are compared); nullopt when `address` makes no URL.
std::optional<std::string> address_host(std::string_view address);

// The sixth intake check: the webhook contains `address`, and the host it points to (portal/url.h) is the
// host the BI connector's calls for `address` point to (ports are not compared), so the webhook's calls go
// to the portal the request names. A webhook that is no URL points nowhere: no call is made with it
// (rest_client.h), and the substring test alone decides.
bool webhook_belongs_to_address(std::string_view webhook, std::string_view address);

// Part of the sixth intake check: `address` holds nothing but a host and port: no "@", "/", "?", "#",
// backslash, blank or control character. Those would make the BI connector's URL ("https://" + address +
// its path) point past the host the check compares, or send user information as Basic authorisation.
bool address_is_host_and_port(std::string_view address);

// Reads the request values; `select_list` is `select` cut at every "," (empty list for an empty text).
RequestValues read_request_values(std::string_view raw_query);

// The file name a browser saves a download as (every format but JSON): the table name reduced to ASCII
// letters, digits, "_" and "-" (at most 100 of them), "table" when nothing is left, then the format's
// extension: ".csv", ".tsv", ".ndjson" or ".xlsx".
std::string attachment_file_name(std::string_view table, TableFormat format);

// The service's one handler: reads the query, refuses with the error envelope or dispatches the table, in
// the table format the query asks for. An answer in any format but JSON is named as a download of the table.
void handle_request(BodyWriter& body, std::string_view raw_query);

}  // namespace btx
