/*
 * Turns the text of a `$filter` into a tree of conditions whose leaves name properties by their
 * index in the entity type. A recursive descent reads one token ahead: `or` lists hold `and`
 * lists, which hold negations, parentheses and single conditions. Names and literal types are
 * checked against the entity type during parsing. The first failure is kept and the current token
 * becomes the end, so every level unwinds without reading on. A failure tells text that is
 * malformed from a construct that is recognised but not implemented.
 */
#include "odata/filter.h"

#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include "odata/filter_tokens.h"

namespace btx::odata {
namespace {

using detail::Lexer;
using detail::Token;

// Matched byte for byte, so `EQ` is no operator. The names are looked up after an operand and
// again after a text function's closing parenthesis.
constexpr std::array<std::pair<std::string_view, Comparison>, 6> kComparisons = {{
    {"eq", Comparison::eq},
    {"ne", Comparison::ne},
    {"gt", Comparison::gt},
    {"ge", Comparison::ge},
    {"lt", Comparison::lt},
    {"le", Comparison::le},
}};
// Such a name is a function only with a `(` after it; otherwise it is read as a property, so a
// column called `contains` can still be compared.
constexpr std::array<std::pair<std::string_view, TextTest>, 3> kTextTests = {{
    {"contains", TextTest::contains},
    {"startswith", TextTest::startswith},
    {"endswith", TextTest::endswith},
}};
// The protocol's other binary operators: named when met, never evaluated.
constexpr std::array<std::string_view, 8> kOtherOperators = {"add",   "sub", "mul", "div",
                                                             "divby", "mod", "has", "in"};

// The comparison that holds with its sides swapped (`5 lt ID` is `ID gt 5`).
Comparison swapped(Comparison c) {
  // `eq` and `ne` read the same from both sides, so they fall to the default.
  switch (c) {
    case Comparison::gt:
      return Comparison::lt;
    case Comparison::ge:
      return Comparison::le;
    case Comparison::lt:
      return Comparison::gt;
    case Comparison::le:
      return Comparison::ge;
    default:
      return c;
  }
}

// On entry to each parsing method `token_` is the first token not yet consumed, and on success it
// is left on the one after the construct. A returned node or value means nothing once `failed_` is
// set, so callers test that before using it.
class Parser {
 public:
  Parser(std::string_view text, const EntityType& type) : lexer_(text), type_(type) { advance(); }

  FilterParse run() {
    FilterParse result;
    FilterNode root = any_of(0);
    // This test has to come before the one for the end: a failure also sets the token to end, and
    // would otherwise pass for a text read in full.
    if (failed_) {
      result.failure = failure_;
      result.message = std::move(message_);
      return result;
    }
    // A complete condition may be followed by leftovers, such as the last parenthesis of `ID eq
    // 5)`.
    if (token_.kind != Token::Kind::end) {
      fail(Failure::malformed, "unexpected text at position " + std::to_string(token_.at + 1));
      result.failure = failure_;
      result.message = std::move(message_);
      return result;
    }
    result.ok = true;
    result.root = std::move(root);
    return result;
  }

 private:
  void advance() {
    std::string error;
    token_ = lexer_.next(error);
    // Failing after the assignment matters: `fail` replaces the token's kind with end, which a
    // later assignment would undo.
    if (!error.empty()) fail(Failure::malformed, error);
  }

  void fail(Failure failure, std::string message) {
    // The first failure is the one reported; those met while unwinding are mere consequences of
    // it.
    if (failed_) return;
    failed_ = true;
    failure_ = failure;
    message_ = std::move(message);
    token_.kind = Token::Kind::end;
  }

  bool at_name(std::string_view name) const {
    return token_.kind == Token::Kind::name && token_.text == name;
  }

  FilterNode any_of(int depth) { return joined(depth, "or", FilterNode::Kind::any_of); }

  // One method serves both levels: the operands of `or` are `and` lists, those of `and` are unary
  // conditions. `A eq 1 or B eq 2 and C eq 3` gives an any_of node with two children, a comparison
  // and an all_of node. A chain of one word stays flat, so three conditions joined by `or` are
  // three children of one node.
  FilterNode joined(int depth, std::string_view word, FilterNode::Kind kind) {
    FilterNode first =
        kind == FilterNode::Kind::any_of ? joined(depth, "and", FilterNode::Kind::all_of) : unary(depth);
    // A single operand is returned as it is, so no list node has fewer than two children.
    if (!at_name(word)) return first;
    FilterNode node;
    node.kind = kind;
    node.children.push_back(std::move(first));
    while (!failed_ && at_name(word)) {
      advance();
      node.children.push_back(
          kind == FilterNode::Kind::any_of ? joined(depth, "and", FilterNode::Kind::all_of) : unary(depth));
    }
    return node;
  }

  FilterNode unary(int depth) {
    // Depth counts the `not`s and parentheses around this point, starting from 0. It bounds the
    // recursion, which the length of the query would otherwise decide.
    if (depth >= kFilterDepthLimit) {
      fail(Failure::malformed, "the conditions nest too deeply");
      return {};
    }
    if (at_name("not")) {
      advance();
      FilterNode node;
      node.kind = FilterNode::Kind::negation;
      // The operand is one unary condition, so `not A eq 1 and B eq 2` negates the first
      // comparison only.
      node.children.push_back(unary(depth + 1));
      return node;
    }
    if (token_.kind == Token::Kind::open) {
      advance();
      // Parentheses start again at the `or` level and leave no node of their own; they only shape
      // the tree.
      FilterNode inner = any_of(depth + 1);
      if (failed_) return inner;
      if (token_.kind != Token::Kind::close) {
        fail(Failure::malformed, "a parenthesis is not closed");
        return inner;
      }
      advance();
      return inner;
    }
    return condition();
  }

  // A property of the entity type, from the current name token; fails when there is none.
  std::optional<std::size_t> property() {
    if (token_.kind != Token::Kind::name) {
      fail(Failure::malformed, "a property is expected at position " + std::to_string(token_.at + 1));
      return std::nullopt;
    }
    // Copied because `advance` overwrites the token.
    const std::string name = token_.text;
    advance();
    // Tested before the lookup, so a path is answered as not implemented even when its first name
    // is unknown.
    if (token_.kind == Token::Kind::slash) {
      fail(Failure::not_implemented, "the property path " + name + "/...");
      return std::nullopt;
    }
    const auto index = find_property(type_, name);
    if (!index) {
      fail(Failure::malformed, "the property " + name + " is not in " + type_.name);
      return std::nullopt;
    }
    // A collection's `type` is that of its elements, so `fits` alone would let a single literal
    // through.
    if (type_.properties[*index].collection) {
      fail(Failure::not_implemented, "a condition on the collection property " + name);
      return std::nullopt;
    }
    return index;
  }

  // The current token as a literal; nullopt (without failing) when it is none.
  std::optional<Literal> literal() {
    Literal value;
    // When the token is no literal it is left unconsumed, so `property` can read it next. A
    // literal that does not read also gives nullopt, and only `failed_` tells the two apart.
    switch (token_.kind) {
      case Token::Kind::text:
        value.kind = Literal::Kind::text;
        break;
      case Token::Kind::number: {
        value.kind = Literal::Kind::number;
        const auto [end, error] =
            std::from_chars(token_.text.data(), token_.text.data() + token_.text.size(), value.number);
        if (error != std::errc()) {
          fail(Failure::malformed, "the number " + token_.text + " does not read");
          return std::nullopt;
        }
        break;
      }
      case Token::Kind::date:
        value.kind = Literal::Kind::date;
        // A date becomes the instant of its midnight in UTC: `2024-05-01` is read as
        // `2024-05-01T00:00:00Z`.
        if (!parse_date_time(token_.text + "T00:00:00Z", value.instant)) {
          fail(Failure::malformed, "the date " + token_.text + " is no calendar date");
          return std::nullopt;
        }
        break;
      case Token::Kind::date_time:
        value.kind = Literal::Kind::date_time;
        if (!parse_date_time(token_.text, value.instant)) {
          fail(Failure::malformed, "the datetime " + token_.text + " does not read");
          return std::nullopt;
        }
        break;
      case Token::Kind::name:
        if (token_.text == "null") {
          value.kind = Literal::Kind::null;
        } else if (token_.text == "true" || token_.text == "false") {
          value.kind = Literal::Kind::boolean;
          value.flag = token_.text == "true";
        } else {
          return std::nullopt;
        }
        break;
      default:
        return std::nullopt;
    }
    // The text is kept for every kind, since the message about a type that does not fit quotes it.
    value.text = token_.text;
    advance();
    return value;
  }

  // Whether a literal fits the type of the property it is compared with.
  static bool fits(const Literal& value, EdmType type) {
    // Null fits every type, a non-nullable key included, and the operator is not looked at. A date
    // may be compared with a datetime property, but a datetime not with a date property.
    switch (value.kind) {
      case Literal::Kind::null:
        return true;
      case Literal::Kind::boolean:
        return type == EdmType::boolean;
      case Literal::Kind::number:
        return type == EdmType::int64 || type == EdmType::double_number;
      case Literal::Kind::text:
        return type == EdmType::string;
      case Literal::Kind::date:
        return type == EdmType::date || type == EdmType::date_time_offset;
      case Literal::Kind::date_time:
        return type == EdmType::date_time_offset;
    }
    return false;
  }

  // A construct named before a `(` or a `'` that this grammar does not hold.
  bool refuse_unknown_call() {
    // Asked before an operand is read: otherwise `tolower(Name) eq 'x'` would be reported as an
    // unknown property, hence malformed, and not as an unimplemented function.
    if (token_.kind != Token::Kind::name) return false;
    if (lexer_.next_is('(')) {
      fail(Failure::not_implemented, "the function " + token_.text);
      return true;
    }
    if (lexer_.next_is('\'')) {
      fail(Failure::not_implemented, "the literal " + token_.text + "'...'");
      return true;
    }
    return false;
  }

  FilterNode condition() {
    for (const auto& [name, test] : kTextTests) {
      // Must precede `refuse_unknown_call`, which refuses any name followed by `(`.
      if (at_name(name) && lexer_.next_is('(')) return text_condition(test);
    }
    if (refuse_unknown_call()) return {};
    FilterNode node;
    // Literals are tried first, so `null`, `true` and `false` are never taken for properties.
    std::optional<Literal> left_literal = literal();
    std::optional<std::size_t> left_property;
    if (failed_) return node;
    if (!left_literal) {
      left_property = property();
      if (failed_) return node;
    }
    const std::optional<Comparison> comparison = comparison_word();
    if (failed_) return node;
    if (refuse_unknown_call()) return node;
    if (left_literal) {
      if (token_.kind == Token::Kind::name && !literal_word()) {
        // The 0 only stands in after a failure, and the next line then returns.
        node.property = property().value_or(0);
        if (failed_) return node;
        // The tree always has the property on the left: `100 ge Price` is stored as `Price le
        // 100`.
        node.comparison = swapped(*comparison);
        node.literal = std::move(*left_literal);
      } else {
        fail(Failure::not_implemented, "a comparison of two literals");
        return node;
      }
    } else {
      std::optional<Literal> right = literal();
      if (failed_) return node;
      if (!right) {
        if (token_.kind == Token::Kind::name) {
          fail(Failure::not_implemented, "a comparison of two properties");
        } else {
          fail(Failure::malformed, "a literal is expected at position " + std::to_string(token_.at + 1));
        }
        return node;
      }
      node.property = *left_property;
      node.comparison = *comparison;
      node.literal = std::move(*right);
    }
    const Property& target = type_.properties[node.property];
    // Both orders of operands meet here. No return is needed after the failure, as `run` drops the
    // tree.
    if (!fits(node.literal, target.type)) {
      fail(Failure::malformed, "the literal " + node.literal.text + " does not fit the type " +
                                   std::string(edm_type_name(target.type)) + " of " + target.name);
    }
    node.kind = FilterNode::Kind::comparison;
    return node;
  }

  bool literal_word() const { return at_name("null") || at_name("true") || at_name("false"); }

  std::optional<Comparison> comparison_word() {
    if (token_.kind == Token::Kind::name) {
      for (const auto& [name, comparison] : kComparisons) {
        if (token_.text == name) {
          advance();
          return comparison;
        }
      }
      // `Price add 1 gt 5` is refused by naming `add`, instead of being called malformed.
      for (std::string_view name : kOtherOperators) {
        if (token_.text == name) {
          fail(Failure::not_implemented, "the operator " + token_.text);
          return std::nullopt;
        }
      }
    }
    // An operand standing alone, as in `Active and ID gt 5`, is refused as not implemented, even
    // for a boolean property.
    if (token_.kind == Token::Kind::end || token_.kind == Token::Kind::close ||
        (token_.kind == Token::Kind::name && (token_.text == "and" || token_.text == "or"))) {
      fail(Failure::not_implemented, "a condition that is not a comparison");
    } else {
      fail(Failure::malformed, "an operator is expected at position " + std::to_string(token_.at + 1));
    }
    return std::nullopt;
  }

  // Entered with the token on the function's name and a `(` known to follow, hence the two
  // unchecked advances. The property must come first and the string second.
  FilterNode text_condition(TextTest test) {
    FilterNode node;
    node.kind = FilterNode::Kind::text_test;
    node.text_test = test;
    const std::string function = token_.text;
    advance();  // the name
    advance();  // (
    const auto index = property();
    if (failed_) return node;
    if (type_.properties[*index].type != EdmType::string) {
      fail(Failure::malformed, function + " needs a string property");
      return node;
    }
    if (token_.kind != Token::Kind::comma) {
      fail(Failure::malformed, function + " takes a property and a string");
      return node;
    }
    advance();
    if (token_.kind != Token::Kind::text) {
      fail(Failure::malformed, function + " takes a property and a string");
      return node;
    }
    node.property = *index;
    // The dereference holds because the token was just found to be a text, for which `literal`
    // always returns a value.
    node.literal = *literal();
    if (token_.kind != Token::Kind::close) {
      fail(Failure::malformed, function + " takes a property and a string");
      return node;
    }
    advance();
    // Without this, `contains(Name,'x') eq true` would end in `run` as unexpected text, hence
    // malformed.
    if (token_.kind == Token::Kind::name) {
      for (const auto& [name, comparison] : kComparisons) {
        if (token_.text == name) fail(Failure::not_implemented, "a comparison of the result of " + function);
      }
    }
    return node;
  }

  Lexer lexer_;
  const EntityType& type_;
  Token token_;
  bool failed_ = false;
  Failure failure_ = Failure::malformed;
  std::string message_;
};

}  // namespace

// The tree refers to properties by index, so it is to be evaluated with the same entity type it
// was parsed against.
FilterParse parse_filter(std::string_view text, const EntityType& type) { return Parser(text, type).run(); }

}  // namespace btx::odata
