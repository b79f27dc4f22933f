// The containers of a visited reply read from their bytes: a container larger than the piece limit is
// never given to simdjson whole. The scan of reply_pieces.h finds its elements and members; each scalar is
// read from its token, each container up to the limit by simdjson as a document of its own, and a larger
// one from its bytes again.
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/cell_sink.h"
#include "json/escape.h"
#include "json/reply_pieces.h"
#include "json/reply_visit_containers.h"

namespace btx::json::detail {
namespace {

// Appends the cell encoding of the value whose bytes are `token`, found at nesting `depth` in a container
// read in pieces, `pieces` such containers deep.
void append_bytes_cell(const ReplyValue::Visit& shared, std::string_view token, std::size_t depth,
                       std::size_t pieces, std::string& out) {
  ReaderState& state = reader_state();
  if (!is_container_start(token.front())) {
    append_scalar_cell(token, out);
    return;
  }
  if (token.size() <= shared.limit || pieces >= kDeepestPieces) {
    od::document document;
    const simdjson::padded_string_view input(token.data(), token.size(), shared.buffer_end - token.data());
    expect_read(state.parser.iterate(input).get(document));
    od::value root;
    expect_read(document.get_value().get(root));
    expect_read(append_cell(root, depth, out, state));
    return;
  }
  if (token.front() == '[') {
    out.push_back('[');
    bool first = true;
    for_each_item(token, [&](std::string_view, std::string_view value) {
      if (!first) out.push_back(',');
      first = false;
      append_bytes_cell(shared, value, depth + 1, pieces + 1, out);
      return true;
    });
    out.push_back(']');
    return;
  }
  // An object: its members written in reply order, then put in name order when they are not.
  out.push_back('{');
  std::vector<Member> members;
  std::deque<std::string> escaped_names;  // names with escapes, decoded (stable addresses)
  bool in_order = true;
  for_each_item(token, [&](std::string_view name_token, std::string_view value) {
    std::string buffer;
    std::string_view name = decode_checked_string(name_token.data() + 1, buffer);
    if (name.data() == buffer.data()) name = escaped_names.emplace_back(std::move(buffer));
    if (!members.empty()) {
      if (!(members.back().name < name)) in_order = false;
      out.push_back(',');
    }
    members.push_back({name, out.size()});
    out.push_back('"');
    append_escaped_valid_text(name, out);
    out.append("\":");
    append_bytes_cell(shared, value, depth + 1, pieces + 1, out);
    return true;
  });
  if (!in_order) sort_written_members(out, members.data(), members.size(), state);
  out.push_back('}');
}

}  // namespace

void visit_bytes(ReplyValue::Visit& shared, std::string_view token, std::size_t depth,
                 const ValueVisit& visit) {
  if (!is_container_start(token.front()) || token.size() > shared.limit) {
    ReplyValue reply_value(shared, nullptr, token_type(token), token, depth);
    visit(reply_value);
    return;
  }
  ReaderState& state = reader_state();
  od::document document;
  const simdjson::padded_string_view input(token.data(), token.size(), shared.buffer_end - token.data());
  expect_read(state.parser.iterate(input).get(document));
  od::value root;
  expect_read(document.get_value().get(root));
  ReplyValue::Visit own{&document, shared.buffer_end, shared.limit};
  visit_value(own, root, depth, visit);
}

void for_each_member_in_bytes(ReplyValue::Visit& shared, std::string_view container, std::size_t depth,
                              const MemberVisit& visit) {
  std::string buffer;
  for_each_item(container, [&](std::string_view name_token, std::string_view value) {
    const std::string_view name = decode_checked_string(name_token.data() + 1, buffer);
    visit_bytes(shared, value, depth + 1, [&](ReplyValue& member) { visit(name, member); });
    return true;
  });
}

void for_each_kept_member_in_bytes(ReplyValue::Visit& shared, std::string_view container, std::size_t depth,
                                   const MemberVisit& visit) {
  std::vector<std::pair<std::string, std::string_view>> kept;  // name, last value
  std::unordered_map<std::string, std::size_t> kept_of;
  std::string buffer;
  for_each_item(container, [&](std::string_view name_token, std::string_view value) {
    std::string name(decode_checked_string(name_token.data() + 1, buffer));
    const auto [entry, added] = kept_of.try_emplace(name, kept.size());
    if (added) {
      kept.emplace_back(std::move(name), value);
    } else {
      kept[entry->second].second = value;
    }
    return true;
  });
  for (const auto& [name, value] : kept) {
    visit_bytes(shared, value, depth + 1, [&](ReplyValue& member) { visit(name, member); });
  }
}

bool visit_member_in_bytes(ReplyValue::Visit& shared, std::string_view container, std::size_t depth,
                           std::string_view name, const ValueVisit& visit) {
  std::string_view found;
  std::string buffer;
  for_each_item(container, [&](std::string_view name_token, std::string_view value) {
    if (decode_checked_string(name_token.data() + 1, buffer) == name) found = value;
    return true;
  });
  if (found.empty()) return false;
  visit_bytes(shared, found, depth + 1, visit);
  return true;
}

void for_each_element_in_bytes(ReplyValue::Visit& shared, std::string_view container, std::size_t depth,
                               const ValueVisit& visit) {
  for_each_item(container, [&](std::string_view, std::string_view value) {
    visit_bytes(shared, value, depth + 1, visit);
    return true;
  });
}

std::size_t count_elements_in_bytes(std::string_view container) {
  std::size_t count = 0;
  for_each_item(container, [&](std::string_view, std::string_view) { return ++count, true; });
  return count;
}

void append_cell_of_bytes(const ReplyValue::Visit& shared, std::string_view container, std::size_t depth,
                          std::string& out) {
  // Room for about the value's own size first: grown by doubling, the buffer would be held twice over.
  out.reserve(out.size() + container.size() + container.size() / 8);
  append_bytes_cell(shared, container, depth, 0, out);
}

}  // namespace btx::json::detail
