// Tests only: the chain walk over one joined query that lets SQLite sort each event's recorded
// headers, a second way to the rows that `verify_chain_streams` merges itself. The two must give
// the same verdicts, breaks and errors.
#pragma once

#include <string_view>
#include <utility>

#include "audit_chain.hpp"

namespace quarnel_core::test_support {

// Every event with its recorded headers, in chain order. Columns: id, event_type, target,
// body_sha256, size, content_type, meta_sha256, hmac, prev_hmac, header name, header value.
inline constexpr std::string_view kChainQuery =
    "SELECT e.id, e.event_type, e.target, e.body_sha256, e.size, e.content_type, e.meta_sha256, "
    "e.hmac, e.prev_hmac, h.name, h.value "
    "FROM events AS e LEFT JOIN event_headers AS h ON h.event_id = e.id "
    "ORDER BY e.id ASC, h.name ASC, h.value ASC";

inline Result<void, DbError> read_joined_row(const Statement& row, ChainRow& out) {
  if (auto event = read_chain_event(row, out); !event) return event;
  auto name = read_optional_text(row, 9);
  if (!name) return Err{std::move(name).error()};
  out.header_name = *name;
  auto value = read_optional_text(row, 10);
  if (!value) return Err{std::move(value).error()};
  out.header_value = *value;
  return {};
}

// Walks `chain_query` (prepared from kChainQuery) from its first row; see `verify_chain_streams`.
inline Result<ChainVerdict, DbError> verify_chain_rows(Statement& chain_query, std::string_view key,
                                                       bool allow_empty) {
  chain_query.reset();
  ChainWalk walk(key);
  ChainRow row;
  Result<ChainVerdict, DbError> verdict = [&]() -> Result<ChainVerdict, DbError> {
    for (;;) {
      auto stepped = chain_query.step();
      if (!stepped) return Err{std::move(stepped).error()};
      if (!*stepped) break;
      if (auto read = read_joined_row(chain_query, row); !read) {
        return Err{std::move(read).error()};
      }
      if (walk.has_pending() && row.id == walk.pending_id()) {
        walk.add_header(row);
        continue;
      }
      if (auto chain_break = walk.finish_pending()) return ChainVerdict(std::move(*chain_break));
      walk.start(row);
    }
    return walk.end(allow_empty);
  }();
  chain_query.reset();
  return verdict;
}

}  // namespace quarnel_core::test_support
