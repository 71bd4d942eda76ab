// GET and HEAD of one world: the snapshot read, If-None-Match (304), Range with If-Range (206 or
// 416), and the headers every read response carries (entity tag, content type, Link, stored
// headers). Also the read row of the error table.
//
// Reads take no lock and change nothing; a stored value that cannot be sent is replaced or left
// out, never fatal to the read.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine_types.hpp"
#include "path.hpp"
#include "server/http/pipeline.hpp"
#include "server/http/response.hpp"
#include "tokens.hpp"

namespace quarnel_core {
class Engine;
}  // namespace quarnel_core

namespace quarnel_core::server {

HandlerOutcome handle_read(const Engine& engine, PipelineTrace& trace, TokenTier tier,
                           const WorldPath& world, const http::fields& headers, bool head_only);

// "</listen/{world}>; rel=\"monitor\"" when sendable, then "</proc/worlds>; rel=\"collection\"".
void append_link_headers(const WorldPath& world, HeaderList& list);

// The stored headers that may be sent: not reserved, a valid name (lowered) and a valid value.
void append_stored_headers(const HeaderPairs& stored, HeaderList& list);

Response not_modified_response(const WorldPath& world, std::string_view etag,
                               std::string_view content_type, const HeaderPairs& stored);

Response range_not_satisfiable_response(std::uint64_t body_len);

// The read row of the error table.
HandlerOutcome read_error_response(const EngineErrorKind& error);

}  // namespace quarnel_core::server
