// The two readers behind a visited reply's containers, and what they share.
//
// A reply up to the piece limit is one simdjson document: its containers are read through simdjson's
// iterators, rewound as often as a visit asks (reply_visit_document.cpp). A larger one is never given to
// simdjson whole: its large containers are read from their bytes, the scan of reply_pieces.h finding their
// elements and members, and each smaller container in them becomes a document of its own
// (reply_visit_bytes.cpp). ReplyValue (reply_visit.h) hands each call to the reader of its container; both
// read what the first pass has checked, so a failure in either is a fault of this code, not of the reply.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/reader_state.h"
#include "json/reply_visit.h"

namespace btx::json {

struct ReplyValue::Visit {
  detail::od::document* document;  // the document read by simdjson; null at the levels read in pieces
  const char* buffer_end;          // the end of the padded buffer holding the reply
  std::size_t limit;               // the piece limit
  // The reply's bytes before this have been cell-encoded: no container there is encoded again (each
  // encoding unescapes member names into simdjson's string buffer, which has room for one pass).
  const char* encoded_up_to = nullptr;
};

namespace detail {

// What both readers share.

// The second pass reads what the first has checked; simdjson failing there is a fault of this code.
void expect_read(error_code error);

// The text of the JSON string at p (just after its opening quote) in a checked reply: a view of the reply
// when it has no escape, else decoded into `buffer`.
std::string_view decode_checked_string(const char* p, std::string& buffer);

// The type of the value whose bytes start `token`.
Type token_type(std::string_view token);

// Appends the cell encoding of a scalar from its token.
void append_scalar_cell(std::string_view token, std::string& out);

// Containers simdjson reads as a document (reply_visit_document.cpp).

Type type_of(od::json_type type);

// Visits `value` (found at nesting `depth`) as a ReplyValue.
void visit_value(ReplyValue::Visit& shared, od::value& value, std::size_t depth, const ValueVisit& visit);

// The calls of ReplyValue on an object or array opened at its first member or element; `depth` is the
// container's own nesting.
void for_each_document_member(ReplyValue::Visit& shared, od::object& object, std::size_t depth,
                              const MemberVisit& visit);
void for_each_kept_document_member(ReplyValue::Visit& shared, od::object& object, std::size_t depth,
                                   const MemberVisit& visit);
bool visit_document_member(ReplyValue::Visit& shared, od::object& object, std::size_t depth,
                           std::string_view name, const ValueVisit& visit);
void for_each_document_element(ReplyValue::Visit& shared, od::array& array, std::size_t depth,
                               const ValueVisit& visit);
std::size_t count_document_elements(od::array& array);

// Appends the cell encoding of the container `value` (whose first byte is `token`'s) and marks the reply
// encoded up to its end.
void append_document_cell(ReplyValue::Visit& shared, od::value& value, std::string_view token,
                          std::size_t depth, std::string& out);

// Containers read from their bytes, in pieces (reply_visit_bytes.cpp). `container` is the whole text of
// the container, brackets included, found at nesting `depth`.

// Visits the value whose bytes are `token`: a scalar from its token, a container up to the piece limit as
// a document of its own, a larger one in pieces again.
void visit_bytes(ReplyValue::Visit& shared, std::string_view token, std::size_t depth,
                 const ValueVisit& visit);

void for_each_member_in_bytes(ReplyValue::Visit& shared, std::string_view container, std::size_t depth,
                              const MemberVisit& visit);
void for_each_kept_member_in_bytes(ReplyValue::Visit& shared, std::string_view container, std::size_t depth,
                                   const MemberVisit& visit);
bool visit_member_in_bytes(ReplyValue::Visit& shared, std::string_view container, std::size_t depth,
                           std::string_view name, const ValueVisit& visit);
void for_each_element_in_bytes(ReplyValue::Visit& shared, std::string_view container, std::size_t depth,
                               const ValueVisit& visit);
std::size_t count_elements_in_bytes(std::string_view container);

// Appends the cell encoding of the container.
void append_cell_of_bytes(const ReplyValue::Visit& shared, std::string_view container, std::size_t depth,
                          std::string& out);

}  // namespace detail
}  // namespace btx::json
