// The conditional headers of a request as the handlers read them: If-Match and If-None-Match
// lists into `Preconditions` for writes, and the If-None-Match test of reads.
//
// Only values made entirely of visible ASCII and tab count; any other value is treated as if the
// header were absent. Pure: nothing here reads a world.
#pragma once

#include <string_view>

#include "preconditions.hpp"
#include "server/http/header_text.hpp"

namespace quarnel_core::server {

// The If-Match and If-None-Match lists of the request (each empty when its header is absent).
Preconditions read_entity_tag_preconditions(const http::fields& headers);

// True when If-None-Match holds "*" or names `etag` (without quotes) in strong or weak form.
bool if_none_match_matches(const http::fields& headers, std::string_view etag);

}  // namespace quarnel_core::server
