// If-Match and If-None-Match lists: header values in, the conditions they hold and the decision
// against a current entity tag out.
#include <algorithm>
#include <string>

#include "fuzz_support.hpp"
#include "preconditions.hpp"
#include "server/http/header_text.hpp"
#include "server/http/request_conditions.hpp"

using namespace quarnel_core;
using namespace quarnel_core::server;

namespace {

using Kind = EntityTagCondition::Kind;

// The list written back as a header value; items that did not parse are left out.
std::string list_text(const std::vector<EntityTagCondition>& list) {
  std::string out;
  for (const EntityTagCondition& c : list) {
    if (c.kind == Kind::Invalid) continue;
    if (!out.empty()) out += ", ";
    if (c.kind == Kind::Any) out += "*";
    if (c.kind == Kind::Weak) out += "W/";
    if (c.kind != Kind::Any) out += "\"" + c.tag + "\"";
  }
  return out;
}

std::vector<EntityTagCondition> without_invalid(std::vector<EntityTagCondition> list) {
  std::erase_if(list, [](const EntityTagCondition& c) { return c.kind == Kind::Invalid; });
  return list;
}

bool names(const std::vector<EntityTagCondition>& list, std::string_view etag, bool weak_too) {
  return std::any_of(list.begin(), list.end(), [&](const EntityTagCondition& c) {
    return c.kind == Kind::Any || (c.kind == Kind::Strong && c.tag == etag) ||
           (weak_too && c.kind == Kind::Weak && c.tag == etag);
  });
}

}  // namespace

// Lines: the current entity tag ("-" for no world), If-Match, If-None-Match.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = fuzz::split_fields(fuzz::input_text(data, size), 3);
  const std::optional<std::string_view> current =
      fields[0] == "-" ? std::nullopt : std::optional<std::string_view>(fields[0]);

  const std::vector<EntityTagCondition> if_match = parse_entity_tag_list(fields[1]);
  FUZZ_CHECK(if_match.size() <=
             static_cast<std::size_t>(std::count(fields[1].begin(), fields[1].end(), ',')) + 1);
  for (const EntityTagCondition& c : if_match) {
    FUZZ_CHECK(c.tag.find_first_of("\",") == std::string::npos);
    if (c.kind == Kind::Any || c.kind == Kind::Invalid) FUZZ_CHECK(c.tag.empty());
  }
  // Written back, the valid items read as themselves.
  FUZZ_CHECK(parse_entity_tag_list(list_text(if_match)) == without_invalid(if_match));

  // The header map gives the same lists for visible values, and refuses any other by name.
  http::fields headers;
  headers.set(http::field::if_match, fields[1]);
  headers.set(http::field::if_none_match, fields[2]);
  const auto read = read_entity_tag_preconditions(headers);
  const Preconditions given{if_match, parse_entity_tag_list(fields[2])};
  const bool match_visible = is_visible_ascii(fields[1]);
  const bool none_match_visible = is_visible_ascii(fields[2]);
  FUZZ_CHECK(read.has_value() == (match_visible && none_match_visible));
  if (read) {
    FUZZ_CHECK(read->if_match == given.if_match);
    FUZZ_CHECK(read->if_none_match == given.if_none_match);
  } else {
    FUZZ_CHECK(read.error().header == (match_visible ? "If-None-Match" : "If-Match"));
  }

  // The decision follows the lists: If-Match strongly, If-None-Match weakly.
  const std::optional<std::string_view> verdict = check_preconditions(given, current);
  if (!given.if_match.empty() && !current) {
    FUZZ_CHECK(verdict == kIfMatchRequiresExistingWorld);
  } else if (!given.if_match.empty() && !names(given.if_match, *current, false)) {
    FUZZ_CHECK(verdict == kIfMatchDidNotMatch);
  } else if (current && names(given.if_none_match, *current, true)) {
    FUZZ_CHECK(verdict == kIfNoneMatchMatched);
  } else {
    FUZZ_CHECK(!verdict.has_value());
  }
  if (current) {
    FUZZ_CHECK(if_none_match_matches(headers, *current) ==
               (none_match_visible && names(given.if_none_match, *current, true)));
  }
  return 0;
}
