/*
 * Reads the entity-tag conditions of a request. For writes, every If-Match and If-None-Match
 * occurrence is collected into Preconditions, and one unreadable value fails the whole read with
 * its header name. unreadable_condition_response turns that failure into a 400 answer paired with
 * its pipeline stage. For reads, if_none_match_matches tests the first readable value against the
 * current tag.
 */
#include "server/http/request_conditions.hpp"

#include <optional>
#include <string>
#include <vector>

#include "server/http/response.hpp"

namespace quarnel_core::server {
namespace {

constexpr std::string_view kIfMatch = "If-Match";
constexpr std::string_view kIfNoneMatch = "If-None-Match";

Result<std::vector<EntityTagCondition>, UnreadableCondition> write_conditions_of(
    const http::fields& headers, http::field name, std::string_view header) {
  std::vector<EntityTagCondition> conditions;
  // Walks every occurrence of the header in arrival order, appending each list's items.
  for (auto [it, end] = headers.equal_range(name); it != end; ++it) {
    const std::string_view value{it->value().data(), it->value().size()};
    // A single unreadable occurrence fails the whole read, even if other occurrences were fine.
    if (!is_visible_ascii(value)) return Err{UnreadableCondition{header}};
    std::vector<EntityTagCondition> items = parse_entity_tag_list(value);
    conditions.insert(conditions.end(), std::make_move_iterator(items.begin()),
                      std::make_move_iterator(items.end()));
  }
  return conditions;
}

}  // namespace

Result<Preconditions, UnreadableCondition> read_entity_tag_preconditions(
    const http::fields& headers) {
  auto if_match = write_conditions_of(headers, http::field::if_match, kIfMatch);
  // If-Match is read first, so when both headers are unreadable the error names If-Match.
  if (!if_match) return Err{if_match.error()};
  auto if_none_match = write_conditions_of(headers, http::field::if_none_match, kIfNoneMatch);
  if (!if_none_match) return Err{if_none_match.error()};
  Preconditions preconditions;
  preconditions.if_match = std::move(*if_match);
  preconditions.if_none_match = std::move(*if_none_match);
  return preconditions;
}

// Returns both the 400 for the client and the failed stage recorded for the pipeline.
HandlerOutcome unreadable_condition_response(UnreadableCondition refused) {
  std::string detail(refused.header);
  detail += " holds a byte outside visible ASCII and tab";
  return {bad_request(detail),
          PipelineStage::failed(http::status::bad_request,
                                PipelineError::header_unreadable(refused.header))};
}

bool if_none_match_matches(const http::fields& headers, std::string_view etag) {
  const std::optional<std::string_view> value = visible_header(headers, http::field::if_none_match);
  if (!value) return false;
  // The first matching item wins; Invalid items are skipped, not fatal.
  for (const EntityTagCondition& c : parse_entity_tag_list(*value)) {
    switch (c.kind) {
      case EntityTagCondition::Kind::Any:
        return true;
      case EntityTagCondition::Kind::Strong:
      case EntityTagCondition::Kind::Weak:
        // Only the tag text is compared, so W/"x" matches the current tag x (weak comparison).
        if (c.tag == etag) return true;
        break;
      case EntityTagCondition::Kind::Invalid:
        break;
    }
  }
  return false;
}

}  // namespace quarnel_core::server
