#include "server/http/request_conditions.hpp"

#include <optional>

namespace quarnel_core::server {
namespace {

std::vector<EntityTagCondition> conditions_of(const http::fields& headers, http::field name) {
  const std::optional<std::string_view> value = visible_header(headers, name);
  if (!value) return {};
  return parse_entity_tag_list(*value);
}

}  // namespace

Preconditions read_entity_tag_preconditions(const http::fields& headers) {
  Preconditions preconditions;
  preconditions.if_match = conditions_of(headers, http::field::if_match);
  preconditions.if_none_match = conditions_of(headers, http::field::if_none_match);
  return preconditions;
}

bool if_none_match_matches(const http::fields& headers, std::string_view etag) {
  for (const EntityTagCondition& c : conditions_of(headers, http::field::if_none_match)) {
    switch (c.kind) {
      case EntityTagCondition::Kind::Any:
        return true;
      case EntityTagCondition::Kind::Strong:
      case EntityTagCondition::Kind::Weak:
        if (c.tag == etag) return true;
        break;
      case EntityTagCondition::Kind::Invalid:
        break;
    }
  }
  return false;
}

}  // namespace quarnel_core::server
