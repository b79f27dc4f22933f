// The tree encoder: walks the tree with an explicit stack, writing each object's members in name order.
#include "json/encode.h"

#include <algorithm>

#include "json/escape.h"
#include "json/literals.h"
#include "json/number.h"

namespace btx::json {
namespace {

using detail::kFalseLiteral;
using detail::kNullLiteral;
using detail::kTrueLiteral;

struct EncodeFrame {
  const Value* container;
  std::size_t next;         // arrays: next element; objects: next index into `order`
  std::size_t order_begin;  // objects: their member order is order[order_begin, order_end)
  std::size_t order_end;
};

struct EncoderState {
  std::vector<EncodeFrame> frames;
  std::vector<std::size_t> order;
};

// Pushes the indices of `object`'s members in ascending byte order of their names, one per name (the
// last member of a repeated name).
void push_member_order(const Object& object, std::vector<std::size_t>& order) {
  const std::size_t begin = order.size();
  for (std::size_t i = 0; i < object.size(); ++i) order.push_back(i);
  std::stable_sort(order.begin() + begin, order.end(),
                   [&](std::size_t a, std::size_t b) { return object[a].first < object[b].first; });
  std::size_t kept = begin;
  for (std::size_t k = begin; k < order.size(); ++k) {
    if (k + 1 < order.size() && object[order[k + 1]].first == object[order[k]].first) continue;
    order[kept++] = order[k];
  }
  order.resize(kept);
}

}  // namespace

void encode(const Value& value, std::string& out) {
  thread_local EncoderState state;
  std::vector<EncodeFrame>& stack = state.frames;
  std::vector<std::size_t>& order = state.order;
  stack.clear();
  order.clear();
  const Value* current = &value;
  for (;;) {
    switch (current->data.index()) {
      case 0:
        out.append(kNullLiteral);
        break;
      case 1:
        out.append(std::get<bool>(current->data) ? kTrueLiteral : kFalseLiteral);
        break;
      case 2:
        append_number(std::get<double>(current->data), out);
        break;
      case 3:
        out.push_back('"');
        append_escaped_text(std::get<std::string>(current->data), out);
        out.push_back('"');
        break;
      case 4:
        out.push_back('[');
        stack.push_back({current, 0, 0, 0});
        break;
      case 5: {
        out.push_back('{');
        const std::size_t begin = order.size();
        push_member_order(std::get<Object>(current->data), order);
        stack.push_back({current, begin, begin, order.size()});
        break;
      }
    }
    // The next value to write: the next element or member of the innermost open container that has one.
    for (;;) {
      if (stack.empty()) return;
      EncodeFrame& frame = stack.back();
      if (const Array* array = std::get_if<Array>(&frame.container->data)) {
        if (frame.next == array->size()) {
          out.push_back(']');
          stack.pop_back();
          continue;
        }
        if (frame.next > 0) out.push_back(',');
        current = &(*array)[frame.next++];
      } else {
        const Object& object = std::get<Object>(frame.container->data);
        if (frame.next == frame.order_end) {
          out.push_back('}');
          order.resize(frame.order_begin);
          stack.pop_back();
          continue;
        }
        if (frame.next > frame.order_begin) out.push_back(',');
        const auto& [name, member] = object[order[frame.next++]];
        out.push_back('"');
        append_escaped_text(name, out);
        out.append("\":");
        current = &member;
      }
      break;
    }
  }
}

}  // namespace btx::json
