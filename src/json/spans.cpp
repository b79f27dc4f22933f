/*
 * Cuts a container's text into views of its parts. The text must first prove to be exactly one
 * object or array; then the scan hands each part to a callback that collects it. The views point
 * into the caller's text, which must outlive them, and a scan that fails part way discards what
 * was gathered.
 */
#include "json/spans.h"

#include "json/reply_pieces.h"

namespace btx::json {
namespace {

// `text` without the white space around it, when what is left is one container of `kind` ('{' or '[')
// whose closing bracket ends it: the whole container, ready for the scan; else the empty view.
std::string_view container_of(std::string_view text, char kind) {
  const char* const begin = detail::skip_space(text.data(), text.data() + text.size());
  const char* end = text.data() + text.size();
  while (end > begin && detail::is_json_space(end[-1])) --end;
  // The emptiness test comes first, so text of nothing but white space is never dereferenced.
  if (begin == end || *begin != kind) return {};
  const char* const container_end = detail::value_end(begin, end);
  // In `[1] [2]` the first array ends before the last bracket, so the text is refused.
  if (container_end != end) return {};
  return std::string_view(begin, end - begin);
}

}  // namespace

std::optional<std::vector<std::pair<std::string_view, std::string_view>>> member_spans(
    std::string_view text) {
  const std::string_view object = container_of(text, '{');
  // Empty means refused: even `{}` is two bytes long, and gives an empty list instead.
  if (object.empty()) return std::nullopt;
  std::vector<std::pair<std::string_view, std::string_view>> members;
  const bool well_formed = detail::for_each_item(object, [&](std::string_view name, std::string_view value) {
    // The name arrives with its quotes: `"ab"` has size 4, so substr(1, 2) leaves ab.
    members.emplace_back(name.substr(1, name.size() - 2), value);
    return true;
  });
  if (!well_formed) return std::nullopt;
  return members;
}

std::optional<std::vector<std::string_view>> element_spans(std::string_view text) {
  const std::string_view array = container_of(text, '[');
  if (array.empty()) return std::nullopt;
  std::vector<std::string_view> elements;
  const bool well_formed = detail::for_each_item(array, [&](std::string_view, std::string_view value) {
    elements.push_back(value);
    return true;
  });
  if (!well_formed) return std::nullopt;
  return elements;
}

std::string_view member_span(const std::vector<std::pair<std::string_view, std::string_view>>& members,
                             std::string_view name) {
  for (const auto& [key, value] : members) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace btx::json
