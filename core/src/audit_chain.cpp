/*
 * Verifies an audit chain and appends events linked to its newest hmac. verify_chain_streams steps
 * the ordered events and headers statements as a merge and feeds ChainWalk. Each event's first row
 * goes to start and any further header rows go to add_header. finish_pending runs before the next
 * event starts, and end runs after the last event. ChainWalk keeps prev_ as the running head, so
 * each stored prev_hmac and HMAC is checked against the hmac computed for the event before it.
 * Appending lowercases and sorts the headers, digests them into the meta value, takes the HMAC
 * after the head, and inserts the event and then its header rows.
 */
#include "audit_chain.hpp"

#include <array>
#include <cstring>
#include <utility>

#include "text.hpp"
#include "world_store.hpp"

namespace quarnel_core {
namespace {

// Put in front of both the computed and the stored meta digest in a break report; hmac values get
// their prefix from report_chain_value instead.
constexpr std::string_view kMetaPrefix = "meta-sha256-";
// Same text that report_chain_value puts in front, so stripping it from Valid::latest leaves the
// bare hex digits.
constexpr std::string_view kHmacReportPrefix = "hmac-";

// Equal lengths are compared over every byte pair, so the time taken does not tell where two
// chain values first differ.
bool constant_time_equal(std::string_view a, std::string_view b) {
  // A length mismatch returns at once; only the byte contents are compared in constant time.
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

// Whether `text` is the lowercase hexadecimal form of `digest`, compared in constant time like
// constant_time_equal: checking the stored text against the raw value spares formatting the
// computed one for every event.
bool constant_time_equal_hex(const Sha256Digest& digest, std::string_view text) {
  std::array<char, 2 * std::tuple_size_v<Sha256Digest>> hex;
  // For a 32-byte SHA-256 digest this is 64 characters; any other length fails before formatting.
  if (text.size() != hex.size()) return false;
  // Formatted here rather than by to_hex, so that the whole check inlines into the walk.
  static constexpr auto kHexPairs = [] {
    constexpr char kDigits[] = "0123456789abcdef";
    std::array<char, 512> pairs{};
    for (std::size_t b = 0; b < 256; ++b) {
      pairs[2 * b] = kDigits[b >> 4];
      pairs[2 * b + 1] = kDigits[b & 0x0F];
    }
    return pairs;
  }();
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // The brace conversion widens the byte without narrowing, and the byte doubled gives its
    // pair's offset in the table.
    std::memcpy(hex.data() + 2 * i, &kHexPairs[2 * std::size_t{digest[i]}], 2);
  }
  std::uint64_t difference = 0;
  // The 64 characters are compared as eight 8-byte words. 64 is a multiple of 8, so no tail is
  // left over, and memcpy reads unaligned text without casting.
  for (std::size_t i = 0; i < hex.size(); i += sizeof difference) {
    std::uint64_t want;
    std::uint64_t have;
    std::memcpy(&want, hex.data() + i, sizeof want);
    std::memcpy(&have, text.data() + i, sizeof have);
    difference |= want ^ have;
  }
  return difference == 0;
}

std::string hex_of(const Sha256Digest& digest) { return to_hex(digest.data(), digest.size()); }

// Resets a statement when the walk leaves, by whatever path.
class ResetOnExit {
 public:
  explicit ResetOnExit(Statement& statement) : statement_(statement) {}
  // Runs on every return from verify_chain_streams, error returns included.
  ~ResetOnExit() { statement_.reset(); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  Statement& statement_;
};

// The newest event's hmac, or empty for a chain without events.
Result<std::string, DbError> chain_head_or_empty(Connection& connection) {
  auto head = read_chain_head_hmac(connection);
  // NoRow means the chain has no events, so the head is empty and the first event's prev_hmac is
  // stored empty; every other error passes through.
  if (!head && head.error().kind == DbError::Kind::NoRow) return std::string();
  return head;
}

HeaderPairs recorded_headers(const HeaderPairs& headers) {
  HeaderPairs recorded;
  recorded.reserve(headers.size());
  // Only names are lowercased; values keep their bytes, and duplicate pairs stay.
  for (const auto& [name, value] : headers) recorded.emplace_back(to_ascii_lower(name), value);
  // std::string compares as unsigned bytes, which is the order the digest is defined over.
  std::sort(recorded.begin(), recorded.end());
  return recorded;
}

Result<void, DbError> insert_event_headers(Connection& connection, std::int64_t event_id,
                                           const HeaderPairs& headers) {
  // With no headers, no statement is prepared at all.
  if (headers.empty()) return {};
  auto insert =
      connection.prepare_cached("INSERT INTO event_headers(event_id, name, value) VALUES(?, ?, ?)");
  if (!insert) return Err{std::move(insert).error()};
  for (const auto& [name, value] : headers) {
    // The cached statement is reused for each pair, so it is reset before the next bindings.
    insert->reset();
    if (auto r = insert->bind_int64(1, event_id); !r) return r;
    if (auto r = insert->bind_text(2, name); !r) return r;
    if (auto r = insert->bind_text(3, value); !r) return r;
    if (auto r = insert->run(); !r) return r;
  }
  return {};
}

}  // namespace

Result<std::optional<std::string_view>, DbError> read_optional_text(const Statement& row,
                                                                    int column) {
  // NULL becomes an empty optional, unlike an empty text, and the walk then adds no header for
  // that row.
  if (row.column_type(column) == ColumnType::Null) return std::optional<std::string_view>();
  auto text = row.column_text_view(column);
  if (!text) return Err{std::move(text).error()};
  return std::optional<std::string_view>(*text);
}

Result<void, DbError> read_chain_event(const Statement& row, ChainRow& out) {
  auto id = row.column_int64(0);
  if (!id) return Err{std::move(id).error()};
  out.id = *id;
  auto size = row.column_int64(4);
  if (!size) return Err{std::move(size).error()};
  out.size = *size;
  // Column numbers follow kChainEventsQuery; id (0) and size (4) are read as integers above. Views
  // point into the current row and die at the next step.
  const std::array<std::pair<int, std::string_view*>, 7> texts = {{{1, &out.event_type},
                                                                   {2, &out.target},
                                                                   {3, &out.body_sha256},
                                                                   {5, &out.content_type},
                                                                   {6, &out.meta_sha256},
                                                                   {7, &out.hmac},
                                                                   {8, &out.prev_hmac}}};
  for (const auto& [column, field] : texts) {
    auto text = row.column_text_view(column);
    if (!text) return Err{std::move(text).error()};
    *field = *text;
  }
  return {};
}

void ChainWalk::start(const ChainRow& row) {
  has_pending_ = true;
  pending_id_ = row.id;
  // prev_ is the last verified event's hmac, empty before the first. A mismatch is copied because
  // row views do not survive until finish_pending reports it.
  prev_matches_ = constant_time_equal(row.prev_hmac, prev_);
  if (!prev_matches_) stored_prev_.assign(row.prev_hmac);
  // Always copied, since the meta comparison waits until the event's later header rows have been
  // stepped past.
  stored_meta_.assign(row.meta_sha256);
  // The HMAC is compared while the row is at hand; its verdict waits for the earlier checks.
  hmac_matches_ = false;
  // The HMAC is taken only when the link holds, so prev_ stands for row.prev_hmac in the message.
  if (prev_matches_) {
    audit_hmac_into(mac_,
                    {prev_, row.event_type, row.target, row.body_sha256, row.content_type,
                     row.meta_sha256, row.size},
                    computed_hmac_);
    hmac_matches_ = constant_time_equal_hex(computed_hmac_, row.hmac);
    if (!hmac_matches_) stored_hmac_.assign(row.hmac);
  }
  // The meta framing starts with the content type. The first row's header, if joined, follows at
  // once.
  put_meta_start(meta_feed_, row.content_type);
  add_header(row);
}

void ChainWalk::add_header(const ChainRow& row) {
  // A row with no joined header, or with a NULL name or value, adds nothing to the digest.
  if (row.header_name && row.header_value) {
    put_meta_header(meta_feed_, *row.header_name, *row.header_value);
  }
}

std::optional<VerifyBreak> ChainWalk::finish_pending() {
  // Nothing pending before the first event, so the first start finds no break.
  if (!has_pending_) return std::nullopt;
  has_pending_ = false;
  // Bytes still buffered must reach the hasher before the digest is taken.
  meta_feed_.flush();
  meta_.final_bytes(computed_meta_);
  // Checks run in order: link, meta, HMAC. count_ at this point is the zero-based position of the
  // failing event.
  if (!prev_matches_) {
    return VerifyBreak{count_, report_chain_value(prev_), report_chain_value(stored_prev_)};
  }
  if (!constant_time_equal_hex(computed_meta_, stored_meta_)) {
    return VerifyBreak{count_, std::string(kMetaPrefix).append(hex_of(computed_meta_)),
                       std::string(kMetaPrefix).append(stored_meta_)};
  }
  if (!hmac_matches_) {
    return VerifyBreak{count_, report_chain_value(hex_of(computed_hmac_)),
                       report_chain_value(stored_hmac_)};
  }
  // The stored hmac matched, so it is exactly these digits.
  to_hex(computed_hmac_.data(), computed_hmac_.size(), prev_);
  // The first verified event's hmac is kept for Valid::genesis.
  if (count_ == 0) genesis_ = prev_;
  ++count_;
  return std::nullopt;
}

ChainVerdict ChainWalk::end(bool allow_empty) {
  // A break in the last event outranks the chain's verdict.
  if (auto chain_break = finish_pending()) return ChainVerdict(std::move(*chain_break));
  return verdict(allow_empty);
}

ChainVerdict ChainWalk::verdict(bool allow_empty) const {
  if (count_ > 0) {
    return ChainVerdict::Valid{report_chain_value(genesis_), report_chain_value(prev_), count_};
  }
  // An accepted empty chain reports the bare prefix for both ends.
  if (allow_empty) return ChainVerdict::Valid{"hmac-", "hmac-", 0};
  return empty_chain_break();
}

std::string to_string(const AuditError& error) {
  switch (error.kind()) {
    case AuditError::Kind::Storage:
      return "Storage(" + error.storage_error().to_string() + ")";
    case AuditError::Kind::ChainBroken:
      return "ChainBroken(" + to_string(error.chain_break()) + ")";
  }
  return "?";
}

Result<ChainVerdict, DbError> verify_chain_streams(Statement& events, Statement& headers,
                                                   std::string_view key, bool allow_empty) {
  // Resetting first makes a cached statement start from its first row even if an earlier use left
  // it mid-step.
  events.reset();
  headers.reset();
  const ResetOnExit reset_events(events);
  const ResetOnExit reset_headers(headers);
  ChainWalk walk(key);
  ChainRow row;
  // The headers cursor: whether it stands on a row, and that row's event id.
  bool header_row = false;
  std::int64_t header_event = 0;
  // Moves the headers cursor one row, leaving header_row false at the end and header_event set
  // otherwise.
  auto next_header = [&]() -> Result<void, DbError> {
    auto stepped = headers.step();
    if (!stepped) return Err{std::move(stepped).error()};
    header_row = *stepped;
    if (!header_row) return {};
    auto id = headers.column_int64(0);
    if (!id) return Err{std::move(id).error()};
    header_event = *id;
    return {};
  };
  // Primes the cursor so the first event can be compared against a header row.
  if (auto first = next_header(); !first) return Err{std::move(first).error()};

  for (;;) {
    auto stepped = events.step();
    if (!stepped) return Err{std::move(stepped).error()};
    if (!*stepped) break;
    if (auto read = read_chain_event(events, row); !read) return Err{std::move(read).error()};
    // Headers of ids that no event has never join a row.
    while (header_row && header_event < row.id) {
      if (auto skipped = next_header(); !skipped) return Err{std::move(skipped).error()};
    }
    // One row per header of the event, or one without a header, each handled as the chain
    // query's row would be.
    bool first_row = true;
    // Yields one pass per joined header, or a single pass for an event without any.
    for (;;) {
      const bool joined = header_row && header_event == row.id;
      row.header_name.reset();
      row.header_value.reset();
      if (joined) {
        auto name = read_optional_text(headers, 1);
        if (!name) return Err{std::move(name).error()};
        row.header_name = *name;
        auto value = read_optional_text(headers, 2);
        if (!value) return Err{std::move(value).error()};
        row.header_value = *value;
      }
      if (first_row) {
        // The previous event is finished before start overwrites the pending state. A break
        // returns at once, leaving the rest of the events unread.
        if (auto chain_break = walk.finish_pending()) return ChainVerdict(std::move(*chain_break));
        walk.start(row);
        first_row = false;
      } else {
        walk.add_header(row);
      }
      // An event without a joined header ends after its single pass.
      if (!joined) break;
      if (auto advanced = next_header(); !advanced) return Err{std::move(advanced).error()};
      // The cursor now stands on a later event's header or past the end, and it is kept for the
      // next event.
      if (!header_row || header_event != row.id) break;
    }
  }
  return walk.end(allow_empty);
}

Result<void, AuditError> verify_chain(Connection& connection, std::string_view key,
                                      bool require_events) {
  // The head is discarded; only success or the error matters here.
  auto head = verify_chain_head(connection, key, require_events);
  if (!head) return Err{std::move(head).error()};
  return {};
}

Result<std::string, AuditError> verify_chain_head(Connection& connection, std::string_view key,
                                                  bool require_events) {
  auto events = connection.prepare_cached(kChainEventsQuery.data());
  if (!events) return Err{AuditError::storage(std::move(events).error())};
  auto headers = connection.prepare_cached(kChainHeadersQuery.data());
  if (!headers) return Err{AuditError::storage(std::move(headers).error())};
  // Requiring events is the same as not allowing an empty chain.
  auto verdict = verify_chain_streams(*events, *headers, key, !require_events);
  if (!verdict) return Err{AuditError::storage(std::move(verdict).error())};
  // Database failures become Storage errors and a broken chain becomes ChainBroken.
  if (!verdict->is_valid()) return Err{AuditError::chain_broken(verdict->broken())};
  const ChainVerdict::Valid& valid = verdict->valid();
  // Zero events give the empty head, the same value chain_head_or_empty yields.
  if (valid.events == 0) return std::string();
  // A verified hmac is exactly the 64 digits the walk computed; `latest` is its report form.
  return valid.latest.substr(kHmacReportPrefix.size());
}

Result<std::string, DbError> append_audit_event(Connection& connection, std::string_view key,
                                                std::string_view event_type,
                                                std::string_view target,
                                                std::string_view body_sha256, std::int64_t size,
                                                std::string_view content_type,
                                                const HeaderPairs& headers) {
  auto head = chain_head_or_empty(connection);
  if (!head) return head;
  return append_audit_event_after(connection, key, *head, event_type, target, body_sha256, size,
                                  content_type, headers);
}

Result<std::string, DbError> append_audit_event_after(
    Connection& connection, std::string_view key, std::string_view head,
    std::string_view event_type, std::string_view target, std::string_view body_sha256,
    std::int64_t size, std::string_view content_type, const HeaderPairs& headers) {
  // The meta digest is taken over the same normalized pairs that are inserted, so a later walk
  // recomputes it from event_headers.
  const HeaderPairs recorded = recorded_headers(headers);
  const std::string meta = meta_sha256(content_type, recorded);
  std::string hmac =
      audit_hmac(key, {head, event_type, target, body_sha256, content_type, meta, size});

  auto insert = connection.prepare_cached(
      "INSERT INTO events(timestamp, event_type, target, body_sha256, size, content_type, "
      "meta_sha256, hmac, prev_hmac) VALUES(datetime('now'), ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!insert) return Err{std::move(insert).error()};
  // Placeholders 1 to 8 follow the column list; size is the integer bound at 4.
  const std::array<std::pair<int, std::string_view>, 7> texts = {{{1, event_type},
                                                                  {2, target},
                                                                  {3, body_sha256},
                                                                  {5, content_type},
                                                                  {6, meta},
                                                                  {7, hmac},
                                                                  {8, head}}};
  for (const auto& [index, text] : texts) {
    if (auto r = insert->bind_text(index, text); !r) return Err{std::move(r).error()};
  }
  if (auto r = insert->bind_int64(4, size); !r) return Err{std::move(r).error()};
  if (auto r = insert->run(); !r) return Err{std::move(r).error()};

  // last_insert_rowid is read right after the event insert, before any header insert, so it is the
  // new event's id.
  if (auto r = insert_event_headers(connection, connection.last_insert_rowid(), recorded); !r) {
    return Err{std::move(r).error()};
  }
  // The hex hmac returned here is the chain's new head.
  return hmac;
}

Result<std::string, AuditError> append_audit_in_transaction(
    Connection& connection, std::string_view event_type, std::string_view target,
    std::string_view body_sha256, std::int64_t size, std::string_view content_type,
    const HeaderPairs& headers, std::string_view key, bool require_events) {
  auto transaction = Transaction::begin_deferred(connection);
  if (!transaction) return Err{AuditError::storage(std::move(transaction).error())};
  // A broken chain or a storage error stops the call before anything is written.
  if (auto verified = verify_chain(connection, key, require_events); !verified) {
    return Err{std::move(verified).error()};
  }
  // The head is read again inside the same transaction rather than taken from the verification.
  auto hmac = append_audit_event(connection, key, event_type, target, body_sha256, size,
                                 content_type, headers);
  if (!hmac) return Err{AuditError::storage(std::move(hmac).error())};
  if (auto committed = transaction->commit(); !committed) {
    return Err{AuditError::storage(std::move(committed).error())};
  }
  return *std::move(hmac);
}

}  // namespace quarnel_core
