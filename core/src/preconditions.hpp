// Conditional-request preconditions: reading If-Match / If-None-Match lists into conditions,
// deciding whether they hold against a world's current entity tag, and the body-digest form of an
// entity tag.
//
// Pure functions: they read no header map, take no lock and know nothing of worlds beyond the
// entity tag they are handed. Only the returned texts and lists are allocated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnel_core {

// One item of an If-Match or If-None-Match list. `tag` is the text between the quotes (without
// the quotes or a weak prefix) for Strong and Weak, empty otherwise.
struct EntityTagCondition {
  enum class Kind : std::uint8_t { Any = 0, Strong = 1, Weak = 2, Invalid = 3 };

  Kind kind = Kind::Invalid;
  std::string tag;

  static EntityTagCondition any() { return {Kind::Any, {}}; }
  static EntityTagCondition strong(std::string t) { return {Kind::Strong, std::move(t)}; }
  static EntityTagCondition weak(std::string t) { return {Kind::Weak, std::move(t)}; }
  static EntityTagCondition invalid() { return {Kind::Invalid, {}}; }

  friend bool operator==(const EntityTagCondition&, const EntityTagCondition&) = default;
};

// A request's conditions; a list is empty when its header is absent or holds only blank items.
struct Preconditions {
  std::vector<EntityTagCondition> if_match;
  std::vector<EntityTagCondition> if_none_match;
};

// The pieces of one header value split at every ',' (commas inside quotes split too).
class EntityTagPieces {
 public:
  explicit EntityTagPieces(std::string_view header_value) noexcept : rest_(header_value) {}
  // The next piece, untrimmed, or nothing after the last one.
  std::optional<std::string_view> next() noexcept;

 private:
  std::string_view rest_;
  bool done_ = false;
};

// The next condition from `pieces`, skipping blank pieces; nothing at the end of the list.
std::optional<EntityTagCondition> parse_entity_tag(EntityTagPieces& pieces);

// All conditions of one header value, in order of appearance.
std::vector<EntityTagCondition> parse_entity_tag_list(std::string_view header_value);

// The messages `check_preconditions` answers with.
inline constexpr std::string_view kIfMatchRequiresExistingWorld =
    "If-Match requires an existing world";
inline constexpr std::string_view kIfMatchDidNotMatch = "If-Match did not match current ETag";
inline constexpr std::string_view kIfNoneMatchMatched = "If-None-Match matched current ETag";

// Nothing when the request may proceed, otherwise one of the three messages above.
// `current_etag` is the world's entity tag without quotes, or nothing when it does not exist.
// If-Match compares strongly (only Any and Strong items match); If-None-Match weakly.
std::optional<std::string_view> check_preconditions(const Preconditions& preconditions,
                                                    std::optional<std::string_view> current_etag);

// "sha256-" followed by the lowercase hexadecimal SHA-256 of `body`.
std::string etag_for_body(std::string_view body);

}  // namespace quarnel_core
