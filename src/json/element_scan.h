// Where the elements of a reply array lie, found in its bytes as they arrive.
//
// The scan follows strings (escapes included) and counts brackets, and checks nothing else inside an element:
// what an element holds is checked when it is encoded (array_stream.h). Between the elements it checks every
// byte: the white space before the opening bracket, the bracket, the white space and commas between the
// elements, the closing bracket and the white space after it. A scan goes on from where the last one stopped,
// so each byte is looked at once however the bytes arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace btx::json::detail {

class ElementScan {
 public:
  enum class Outcome {
    more,          // every byte given has been scanned: more are needed
    element,       // an element has ended: element_begin() and element_end() say where it lies
    array_ended,   // the closing bracket has been read
    not_an_array,  // the first byte that is not white space is not "[" (the scan stops for good)
    malformed,     // a byte between the elements that JSON does not allow there (the scan stops for good)
  };

  // Scans `text` (every byte kept so far, the same bytes as before and maybe more) from where the last scan
  // stopped, until an element or the array ends or the bytes run out.
  Outcome scan(std::string_view text);

  // Where the last element found begins and ends (its last byte + 1), in the text of that scan.
  std::size_t element_begin() const { return element_begin_; }
  std::size_t element_end() const { return element_end_; }

  // The first byte that a later scan may still need: the start of an element not yet ended, else the next
  // byte to scan (before the opening bracket, the first byte).
  std::size_t needed_from() const;

  // The first `count` bytes of the text were dropped (count <= needed_from()).
  void drop_front(std::size_t count);

  // Scans on from the start of a text that continues an array after an element (a comma, or the closing
  // bracket, is next), as though the scan had found that element.
  void start_after_element() {
    *this = {};
    place_ = Place::after_element;
  }

  // Whether the array has been closed with nothing after its bracket but white space so far.
  bool array_closed() const { return place_ == Place::after_array; }

 private:
  enum class Place : std::uint8_t {
    before_array,   // white space, then "["
    first_element,  // after "[": white space, then an element or "]"
    next_element,   // after ",": white space, then an element
    in_text,        // an element that is a JSON text
    in_container,   // an element that is an array or object
    in_scalar,      // an element that is a number or a literal
    after_element,  // white space, then "," or "]"
    after_array,    // white space only
    stopped,        // not an array, or malformed
  };

  Place place_ = Place::before_array;
  std::size_t position_ = 0;  // the next byte to scan
  std::size_t element_begin_ = 0;
  std::size_t element_end_ = 0;
  std::size_t depth_ = 0;           // open brackets of the container element
  bool text_in_container_ = false;  // inside a JSON text of the container element
};

}  // namespace btx::json::detail
