/*
 * Serves GET and HEAD of one world from a single storage snapshot. handle_read answers 404 for a
 * missing world, 304 on a matching If-None-Match, and otherwise assembles header views that borrow
 * from the snapshot and a few local strings, then lets parse_range_header choose a full 200, a 206
 * of one range or a 416. The body sent shares the snapshot's body; a HEAD gets the same headers
 * without it. Stored values unfit for a header are replaced (content type, entity tag) or dropped
 * (monitor link, stored headers). read_error_response maps engine errors for reads.
 */
#include "server/http/world_read.hpp"

#include <span>
#include <string>
#include <vector>

#include "engine.hpp"
#include "server/http/header_policy.hpp"
#include "server/http/header_text.hpp"
#include "server/http/pipeline_trace.hpp"
#include "server/http/range.hpp"
#include "server/http/request_conditions.hpp"
#include "text.hpp"

namespace quarnel_core::server {
namespace {

using Code = EngineErrorKind::Code;

// A stored content type that is not a valid header value goes out as kBytesContentType.
std::string_view sendable_content_type(std::string_view stored) {
  return is_valid_header_value(stored) ? stored : kBytesContentType;
}

constexpr std::string_view kCollectionLink = "</proc/worlds>; rel=\"collection\"";

// Example: a world whose encoded path is a/b gives "</listen/a/b>; rel=\"monitor\""; the reserve
// lets the three appends allocate once.
std::string monitor_link(const WorldPath& world) {
  static constexpr std::string_view kOpen = "</listen/";
  static constexpr std::string_view kClose = ">; rel=\"monitor\"";
  const std::string encoded = encode_url_path(world.view());
  std::string link;
  link.reserve(kOpen.size() + encoded.size() + kClose.size());
  link += kOpen;
  link += encoded;
  link += kClose;
  return link;
}

std::string quoted_etag(std::string_view etag) {
  // The bare tag is checked before quoting; an unsendable one becomes the fixed quoted tag
  // "invalid", so the response still carries an ETag.
  if (!is_valid_header_value(etag)) return "\"invalid\"";
  std::string quoted;
  quoted.reserve(etag.size() + 2);
  quoted += '"';
  quoted += etag;
  quoted += '"';
  return quoted;
}

// The monitor link when it can be sent, then the collection link.
template <class List>
void append_links(std::string_view monitor, List& list) {
  // Only the monitor link needs checking; the collection link is a constant.
  if (is_valid_header_value(monitor)) list.emplace_back("Link", monitor);
  list.emplace_back("Link", kCollectionLink);
}

HandlerOutcome failure(http::status status, PipelineError reason, Response response) {
  return {std::move(response), PipelineStage::failed(status, reason)};
}

HandlerOutcome failure_text(http::status status, PipelineError reason, std::string body,
                            const HeaderList& headers = {}) {
  return failure(status, reason, text_response(status, std::move(body), headers));
}

// The part of the stored body that a GET sends, shared with every other reader of the version; a
// HEAD sends none.
SharedBody shared_part(const StoredWorld& snapshot, bool head_only, std::uint64_t start,
                       std::uint64_t length) {
  // An empty SharedBody, so a HEAD sends headers only.
  if (head_only) return {};
  // substr cuts a length that runs past the end at the end, but throws if start exceeds the size;
  // callers pass 0 with the full length or a satisfiable range.
  return {snapshot.body, std::string_view(*snapshot.body).substr(start, length)};
}

// A read's answer with its body; a header that cannot be sent turns it into the fixed failure,
// which keeps its own body.
HandlerOutcome read_answer(http::status status, std::span<const HeaderView> headers,
                           SharedBody body) {
  // The response itself is built with an empty body; the bytes travel beside it as the SharedBody.
  Response response = bytes_response(status, std::string(), headers);
  // A different status means bytes_response refused a header; the shared body is dropped so the
  // failure's own body is the one sent.
  if (response.result() != status) body = {};
  return {std::move(response), PipelineStage::executed_read(status), std::move(body)};
}

void trace_body_size(const PipelineTrace& trace, std::uint64_t bytes) {
  // The size is turned into text only when tracing is on.
  if (trace.enabled()) trace_aux(trace, "body_size", std::to_string(bytes));
}

}  // namespace

void append_link_headers(const WorldPath& world, HeaderList& list) {
  append_links(monitor_link(world), list);
}

void append_stored_headers(const HeaderPairs& stored, HeaderList& list) {
  for (const auto& [name, value] : stored) {
    // Lowered first, so the reserved and validity checks see the lower-case name and the header is
    // sent lowered.
    std::string lowered = to_ascii_lower(name);
    if (!lowered.empty() && is_reserved_header(lowered)) continue;
    if (!is_valid_header_name(lowered) || !is_valid_header_value(value)) continue;
    list.emplace_back(std::move(lowered), value);
  }
}

Response not_modified_response(const WorldPath& world, std::string_view etag,
                               std::string_view content_type, const HeaderPairs& stored) {
  // A 304 repeats the metadata a 200 would carry: ETag, Content-Type, Accept-Ranges, Links and the
  // sendable stored headers, with an empty body.
  HeaderList list{{"ETag", quoted_etag(etag)},
                  {"Content-Type", std::string(sendable_content_type(content_type))},
                  {"Accept-Ranges", "bytes"}};
  append_link_headers(world, list);
  append_stored_headers(stored, list);
  return text_response(http::status::not_modified, "", list);
}

Response range_not_satisfiable_response(std::uint64_t body_len) {
  return text_response(
      http::status::range_not_satisfiable, "range not satisfiable\n",
      {{"Accept-Ranges", "bytes"}, {"Content-Range", "bytes */" + std::to_string(body_len)}});
}

HandlerOutcome read_error_response(const EngineErrorKind& error) {
  // Storage codes are refusals with StorageRead (StorageFull with InsufficientStorage);
  // SubscriptionLimit is a 500.
  switch (error.code) {
    case Code::Unauthorized:
      return failure(http::status::unauthorized, PipelineError::auth(error.need),
                     unauthorized_response("read requires read token"));
    case Code::StorageBusy:
    case Code::ShuttingDown:
    case Code::OutOfDescriptors:
    case Code::Storage:
    case Code::Internal:
      return refused_with(storage_failure_response(error.code),
                          PipelineError::of(PipelineError::Code::StorageRead));
    case Code::StorageFull:
      return refused_with(storage_failure_response(error.code),
                          PipelineError::of(PipelineError::Code::InsufficientStorage));
    case Code::SubscriptionLimit:
      return failure(http::status::internal_server_error,
                     PipelineError::of(PipelineError::Code::StorageRead),
                     internal_error("unexpected read subscription limit"));
    // A missing world arrives as an empty snapshot, handled in handle_read, so these codes fall to
    // the generic 500.
    case Code::InvalidPath:
    case Code::NotFound:
    case Code::AppendOnly:
    case Code::PayloadTooLarge:
    case Code::PreconditionFailed:
    case Code::QuotaExceeded:
      break;
  }
  return failure(http::status::internal_server_error,
                 PipelineError::of(PipelineError::Code::StorageRead),
                 internal_error("unexpected read error"));
}

HandlerOutcome handle_read(const Engine& engine, PipelineTrace& trace, TokenTier tier,
                           const WorldPath& world, const http::fields& headers, bool head_only) {
  // The second argument is true for every tier but Anon. The result is an error, or an optional
  // snapshot that is empty when the world does not exist.
  auto read = engine.storage_read(world.view(), tier != TokenTier::Anon);
  if (!read.has_value()) return read_error_response(read.error());
  if (!read->has_value()) {
    return failure_text(http::status::not_found, PipelineError::of(PipelineError::Code::NotFound),
                        "world not found\n");
  }
  const StoredWorld& snapshot = **read;
  const std::uint64_t body_len = snapshot.body->size();

  // If-None-Match is checked before Range, so a match answers 304 whatever range is asked; the
  // trace still records the full body size.
  if (if_none_match_matches(headers, snapshot.etag)) {
    trace_body_size(trace, body_len);
    return {not_modified_response(world, snapshot.etag, snapshot.content_type, snapshot.headers),
            PipelineStage::executed_read(http::status::not_modified)};
  }

  // The response's headers borrow their bytes (from the snapshot, from constants and from the few
  // strings below), so assembling them copies each value once, into the response.
  const std::string etag = quoted_etag(snapshot.etag);
  const std::string monitor = monitor_link(world);
  HeaderList stored;
  append_stored_headers(snapshot.headers, stored);
  // 24 chars hold the decimal text of any 64-bit value (at most 20 digits).
  char length_digits[24];
  const std::string_view length_text = decimal_text(body_len, length_digits);

  std::vector<HeaderView> list;
  list.reserve(8 + stored.size());
  list.emplace_back("Content-Type", sendable_content_type(snapshot.content_type));
  // A HEAD states the full length here; a GET gets its Content-Length in the range case below.
  if (head_only) list.emplace_back("Content-Length", length_text);
  list.emplace_back("Accept-Ranges", "bytes");
  list.emplace_back("ETag", etag);
  append_links(monitor, list);
  for (const auto& [name, value] : stored) list.emplace_back(name, value);

  // The stored entity tag lets If-Range decide whether the range still applies.
  const RangeRequest range = parse_range_header(headers, body_len, snapshot.etag);
  switch (range.kind) {
    case RangeRequest::Kind::Ignore: {
      if (!head_only) list.emplace_back("Content-Length", length_text);
      trace_body_size(trace, body_len);
      return read_answer(http::status::ok, list, shared_part(snapshot, head_only, 0, body_len));
    }
    case RangeRequest::Kind::Satisfiable: {
      // The range is inclusive: start 2, end 5 gives n = 4 and, for a 10-byte body, Content-Range
      // "bytes 2-5/10".
      const std::uint64_t n = range.end - range.start + 1;
      // Drops HEAD's full-length header so both GET and HEAD state the part's length.
      std::erase_if(list, [](const HeaderView& p) { return p.first == "Content-Length"; });
      char part_digits[24];
      // part_digits stays in scope through read_answer, which copies the borrowed text.
      list.emplace_back("Content-Length", decimal_text(n, part_digits));
      const std::string content_range = "bytes " + std::to_string(range.start) + "-" +
                                        std::to_string(range.end) + "/" + std::to_string(body_len);
      list.emplace_back("Content-Range", content_range);
      trace_body_size(trace, n);
      return read_answer(http::status::partial_content, list,
                         shared_part(snapshot, head_only, range.start, n));
    }
    case RangeRequest::Kind::Unsatisfiable:
      break;
  }
  return failure(http::status::range_not_satisfiable,
                 PipelineError::of(PipelineError::Code::RangeNotSatisfiable),
                 range_not_satisfiable_response(body_len));
}

}  // namespace quarnel_core::server
