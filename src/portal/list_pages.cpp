/*
 * Reads a paged list to its end and makes the single calls such a reading needs. The page loop
 * asks for a page, hands its body to the caller's reader and takes the next start from the same
 * body, stopping at the first failure or when no further page is due. The paced call is separate:
 * it goes through the bucket, or repeats a rate-refused call after a pause until another answer
 * comes or the client leaves.
 */
#include "portal/list_pages.h"

#include <utility>

#include "base/metrics.h"
#include "base/pause.h"
#include "base/request_context.h"
#include "base/settings.h"
#include "json/reply_visit.h"
#include "portal/error_body.h"
#include "portal/pacing.h"
#include "portal/vocabulary.h"

namespace btx {
namespace {

constexpr std::string_view kStartKey = "start=";

// A page start past this is no start a portal names (it keeps the number exact in a double, too).
constexpr double kGreatestStart = 1e15;

}  // namespace

std::string offset_page_query(std::string_view query, std::size_t start) {
  std::string text(query);
  if (start == 0) return text;
  text += text.empty() ? '?' : '&';
  text.append(kStartKey).append(std::to_string(start));
  return text;
}

std::optional<std::size_t> next_page_start(std::string_view reply) {
  std::optional<std::size_t> start;
  json::visit_reply(reply, [&](json::ReplyValue& root) {
    if (!root.is_object()) return;
    root.visit_member(reply_member::kNext, [&](json::ReplyValue& next) {
      if (next.type() != json::Type::number) return;
      const double value = next.number();
      // The range is checked before the cast, since converting a negative or too large double to
      // an integer is undefined. The round trip then rejects fractions: 12.5 becomes 12 and no
      // longer matches.
      if (value >= 0 && value <= kGreatestStart &&
          value == static_cast<double>(static_cast<std::size_t>(value))) {
        start = static_cast<std::size_t>(value);
      }
    });
  });
  return start;
}

ListPagesRead read_list_pages(std::string_view query, const PageCall& call, const PageReader& read) {
  for (std::size_t start = 0;;) {
    RestReply reply = call(offset_page_query(query, start));
    if (!reply.ok()) return {ListPagesEnd::call_failed, reply.failure, {}};
    // Checked before the reader sees the body, so a portal error is returned with its text and not
    // as `other_shape`.
    if (is_portal_error_body(reply.body)) {
      return {ListPagesEnd::portal_error, CallFailure::none, std::move(reply.body)};
    }
    const std::optional<std::size_t> records = read(reply.body);
    if (!records) return {ListPagesEnd::other_shape, CallFailure::none, {}};
    const std::optional<std::size_t> next = next_page_start(reply.body);
    // With start 50, a `next` of 100 goes on, while 50 or 0 ends the list as `whole`. As start
    // grows on each round, no page is asked for twice.
    if (*records == 0 || !next || *next <= start) return {};
    start = *next;
  }
}

RestReply paced_list_call(std::string_view webhook, std::string_view method, std::string_view query,
                          BodyWriter& w) {
  if (bucket_pacing()) {
    PacedReply paced = call_through_bucket(webhook, method, query);
    return {std::move(paced.body), paced.client_left ? CallFailure::client_gone : paced.failure};
  }
  while (true) {
    RestReply reply = rest_call(webhook, method, query);
    // Any other refusal is returned to the caller as a reply; only the request-rate one is
    // repeated.
    if (reply.failure != CallFailure::none || portal_refusal(reply.body) != PortalRefusal::request_rate) {
      return reply;
    }
    ++current_request_stats().rate_limit_waits;
    metrics::count_rate_limit_wait();
    pause_unless_client_leaves(w, settings().rate_limit_pause);
    if (w.flush_and_check_client_gone()) return {{}, CallFailure::client_gone};
  }
}

}  // namespace btx
