// Short lists read whole, page after page: the reference lists behind value labels (crm.status.list,
// user.get) and the lists of a portal's instances (crm.type.list, lists.get).
//
// The portal answers a list method at most 50 records a call and, while more follow, names in the reply's
// `next` the `start` of the next page. Such a list is read from its first page (the query as it stands) on,
// each later page asked with the `start` the previous reply named, until a reply names none, so that a long
// list is not cut at its first page. A method that does not page names no `next` and costs one call. The
// calls are the caller's, paced as it paces; `paced_list_call` is the pacing every such reader shares.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/body_writer.h"
#include "portal/rest_client.h"

namespace btx {

// The query of the page of a list that begins at record `start`: `query` as it stands for the first
// page (start 0), else `query` followed by "start=" + `start` (after "&", or "?" for an empty query).
std::string offset_page_query(std::string_view query, std::size_t start);

// The `start` of the next page as a list reply names it in `next`; nullopt when it names none (or no whole
// number that is not negative).
std::optional<std::size_t> next_page_start(std::string_view reply);

// How the reading of a list's pages ended.
enum class ListPagesEnd {
  whole,         // every page read
  call_failed,   // a call got no reply (`failure` says why)
  portal_error,  // a reply was a portal error body (`error_body`)
  other_shape,   // a reply the reader could not read as the list's
};

struct ListPagesRead {
  ListPagesEnd end = ListPagesEnd::whole;
  CallFailure failure = CallFailure::none;
  std::string error_body;
};

// One page's call: the reply to the list method with the page's query.
using PageCall = std::function<RestReply(std::string_view query)>;
// Reads a page's reply (the records in it): how many records it held; nullopt when it is not of the list's
// shape.
using PageReader = std::function<std::optional<std::size_t>(std::string_view reply)>;

// Reads the list whose first page `query` asks for, each page's reply through `read`, and ends at the first
// page that fails or is not read. A `next` that does not lie past the page's own start ends the list (it
// would ask the same records again), and so does a page without records, whatever `next` it names: a
// portal naming ever later pages of nothing would otherwise be read for as long as its client waits.
ListPagesRead read_list_pages(std::string_view query, const PageCall& call, const PageReader& read);

// One REST call of such a list, paced as the process paces: through the bucket with bucket pacing; else the
// plain call, with a refusal for the request rate waited out (BTXGATE_RATE_LIMIT_PAUSE_MS) and the call
// repeated, as the paged export does: the portal is busy, not refusing the list. The pause a page takes
// under fixed pacing is the caller's (it knows which call comes first). Ends with `client_gone` once the
// client of `w` has left during a wait.
RestReply paced_list_call(std::string_view webhook, std::string_view method, std::string_view query,
                          BodyWriter& w);

}  // namespace btx
