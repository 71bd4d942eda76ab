// The conditional headers of a request as the handlers read them: If-Match and If-None-Match
// lists into `Preconditions` for writes and deletes, and the If-None-Match test of reads.
//
// A value with a byte outside visible ASCII and tab cannot be read. A read takes it as absent
// (the whole body goes out, which loses nothing); a write or delete is refused instead, since
// running it without its condition would turn a compare-and-swap into a blind overwrite. Pure:
// nothing here reads a world.
#pragma once

#include <string_view>

#include "preconditions.hpp"
#include "result.hpp"
#include "server/http/header_text.hpp"
#include "server/http/pipeline.hpp"

namespace quarnel_core::server {

// A conditional header of a write that the server cannot read.
struct UnreadableCondition {
  std::string_view header;  // "If-Match" or "If-None-Match"
};

// The If-Match and If-None-Match lists of a write or delete (each empty when its header is
// absent). Every occurrence of a header counts, its lists joined in order; one unreadable
// occurrence makes the whole request unreadable.
Result<Preconditions, UnreadableCondition> read_entity_tag_preconditions(
    const http::fields& headers);

// 400 "bad request: {header} holds a byte outside visible ASCII and tab", for a refused write.
HandlerOutcome unreadable_condition_response(UnreadableCondition refused);

// True when the first If-None-Match holds "*" or names `etag` (without quotes) in strong or weak
// form; an unreadable value counts as absent.
bool if_none_match_matches(const http::fields& headers, std::string_view etag);

}  // namespace quarnel_core::server
