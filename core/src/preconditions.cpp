/*
 * Turns If-Match and If-None-Match header values into condition lists and checks them against an
 * entity tag. EntityTagPieces splits a value at commas, parse_entity_tag trims each piece and
 * skips blank ones, parse_piece classifies a piece as Any, Strong, Weak or Invalid, and
 * parse_entity_tag_list collects the results in order. check_preconditions tests If-Match first
 * and If-None-Match only when the world exists. Invalid items never match in either list.
 */
#include "preconditions.hpp"

#include <algorithm>
#include <utility>

#include "digest.hpp"
#include "text.hpp"

namespace quarnel_core {
namespace {

// The text between the quotes of a quoted tag, or nothing when `text` is not one.
std::optional<std::string_view> unquote(std::string_view text) noexcept {
  // At least the two quote characters are required. A quote inside the tag makes the piece
  // Invalid.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  const std::string_view inner = text.substr(1, text.size() - 2);
  if (inner.find('"') != std::string_view::npos) return std::nullopt;
  return inner;
}

EntityTagCondition parse_piece(std::string_view piece) {
  if (piece == "*") return EntityTagCondition::any();
  // The weak prefix is accepted in either case, and whitespace between it and the quote is
  // trimmed: `W/ "x"` gives a weak x. An unquoted remainder gives Invalid.
  if (piece.starts_with("W/") || piece.starts_with("w/")) {
    const auto inner = unquote(trim_unicode_whitespace(piece.substr(2)));
    return inner ? EntityTagCondition::weak(std::string(*inner)) : EntityTagCondition::invalid();
  }
  // A strong tag must be exactly quoted after the outer trim: `x` and `"a"b"` are both Invalid.
  const auto inner = unquote(piece);
  return inner ? EntityTagCondition::strong(std::string(*inner)) : EntityTagCondition::invalid();
}

bool tag_is(const EntityTagCondition& c, std::string_view etag) { return c.tag == etag; }

}  // namespace

std::optional<std::string_view> EntityTagPieces::next() noexcept {
  if (done_) return std::nullopt;
  // Commas are not quote-aware, so `"a,b"` splits into `"a` and `b"`, and both pieces become
  // Invalid.
  const std::size_t comma = rest_.find(',');
  const std::string_view piece = rest_.substr(0, comma);
  // The last piece sets done_, so the next call returns nothing. After a trailing comma this last
  // piece is empty.
  if (comma == std::string_view::npos) {
    done_ = true;
  } else {
    rest_.remove_prefix(comma + 1);
  }
  return piece;
}

std::optional<EntityTagCondition> parse_entity_tag(EntityTagPieces& pieces) {
  while (const auto piece = pieces.next()) {
    const std::string_view trimmed = trim_unicode_whitespace(*piece);
    // Blank pieces from ", ," or a trailing comma are skipped. An empty header value therefore
    // gives an empty list, the same as an absent header.
    if (!trimmed.empty()) return parse_piece(trimmed);
  }
  return std::nullopt;
}

std::vector<EntityTagCondition> parse_entity_tag_list(std::string_view header_value) {
  std::vector<EntityTagCondition> conditions;
  EntityTagPieces pieces(header_value);
  while (auto condition = parse_entity_tag(pieces)) conditions.push_back(*std::move(condition));
  return conditions;
}

std::optional<std::string_view> check_preconditions(const Preconditions& preconditions,
                                                    std::optional<std::string_view> current_etag) {
  using Kind = EntityTagCondition::Kind;
  if (!preconditions.if_match.empty()) {
    // If-Match on a missing world fails, even with "*".
    if (!current_etag) return kIfMatchRequiresExistingWorld;
    const bool matched = std::any_of(
        preconditions.if_match.begin(), preconditions.if_match.end(), [&](const auto& c) {
          // Weak items never satisfy If-Match. With a current tag abc, `W/"abc"` fails, while
          // `"abc"` or `*` passes.
          return c.kind == Kind::Any || (c.kind == Kind::Strong && tag_is(c, *current_etag));
        });
    if (!matched) return kIfMatchDidNotMatch;
  }
  // A missing world satisfies any If-None-Match, including "*".
  if (!current_etag) return std::nullopt;
  const bool none_matched = std::any_of(
      preconditions.if_none_match.begin(), preconditions.if_none_match.end(), [&](const auto& c) {
        return c.kind == Kind::Any ||
               ((c.kind == Kind::Strong || c.kind == Kind::Weak) && tag_is(c, *current_etag));
      });
  // Example: with a current tag abc, If-None-Match `W/"abc"` matches, so the request is refused.
  if (none_matched) return kIfNoneMatchMatched;
  return std::nullopt;
}

std::string etag_for_body(std::string_view body) { return "sha256-" + sha256_hex(body); }

}  // namespace quarnel_core
