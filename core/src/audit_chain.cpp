#include "audit_chain.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <system_error>
#include <utility>

#include "digest.hpp"
#include "text.hpp"
#include "world_store.hpp"

namespace quarnel_core {
namespace {

constexpr std::string_view kHmacPrefix = "hmac-";
constexpr std::string_view kMetaPrefix = "meta-sha256-";

// Feeds a hasher through a small inline buffer: a framed message of short pieces costs one or two
// update calls and no allocation; a piece too large for the buffer goes to the hasher directly.
template <class Hasher>
class BufferedFeed {
 public:
  explicit BufferedFeed(Hasher& hasher) : hasher_(hasher) {}
  BufferedFeed(const BufferedFeed&) = delete;
  BufferedFeed& operator=(const BufferedFeed&) = delete;

  void put(std::string_view bytes) {
    if (used_ + bytes.size() > buffer_.size()) {
      flush();
      if (bytes.size() > buffer_.size()) {
        hasher_.update(bytes);
        return;
      }
    }
    // Labels, lengths and short values are copied inline; a library call per piece would cost
    // more than the copy.
    char* out = buffer_.data() + used_;
    if (bytes.size() <= kInlineCopy) {
      for (const char c : bytes) *out++ = c;
    } else {
      std::memcpy(out, bytes.data(), bytes.size());
    }
    used_ += bytes.size();
  }

  void put_nul() {
    if (used_ == buffer_.size()) flush();
    buffer_[used_++] = '\0';
  }

  void flush() {
    if (used_ > 0) hasher_.update(std::string_view(buffer_.data(), used_));
    used_ = 0;
  }

 private:
  static constexpr std::size_t kInlineCopy = 16;
  Hasher& hasher_;
  std::array<char, 1024> buffer_;  // no zeroing: only the first `used_` bytes are read
  std::size_t used_ = 0;
};

// Decimal text of an integer, held inline.
class Decimal {
 public:
  explicit Decimal(std::int64_t value) {
    end_ = std::to_chars(digits_.data(), digits_.data() + digits_.size(), value).ptr;
  }
  explicit Decimal(std::size_t value) {
    end_ = std::to_chars(digits_.data(), digits_.data() + digits_.size(), value).ptr;
  }
  std::string_view view() const {
    return {digits_.data(), static_cast<std::size_t>(end_ - digits_.data())};
  }

 private:
  std::array<char, 24> digits_;
  char* end_ = nullptr;
};

template <class Hasher>
void put_framed_field(BufferedFeed<Hasher>& feed, std::string_view label, std::string_view value) {
  feed.put(label);
  feed.put_nul();
  feed.put(Decimal(value.size()).view());
  feed.put_nul();
  feed.put(value);
  feed.put_nul();
}

// Decimal digits of a length at `out`, returning their end. Most framed values are digests of 64
// bytes or short texts, so one or two digits are written without the general conversion.
char* write_length(char* out, std::size_t length) {
  if (length < 10) {
    *out++ = static_cast<char>('0' + length);
    return out;
  }
  if (length < 100) {
    *out++ = static_cast<char>('0' + length / 10);
    *out++ = static_cast<char>('0' + length % 10);
    return out;
  }
  return std::to_chars(out, out + 20, length).ptr;
}

// Writes the framing of field I at `out` and returns its end. The label's length is a constant
// here, so its copy compiles to a couple of stores.
template <std::size_t I>
char* write_framed_field(char* out, std::string_view value) {
  constexpr std::string_view label = AUDIT_HMAC_FIELDS[I];
  std::memcpy(out, label.data(), label.size());
  out += label.size();
  *out++ = '\0';
  out = write_length(out, value.size());
  *out++ = '\0';
  std::memcpy(out, value.data(), value.size());
  out += value.size();
  *out++ = '\0';
  return out;
}

// The raw HMAC of one event, into `out`, on a keyed context that the caller may reuse for the
// next event. A message of the usual size is framed in one stack buffer and hashed with one update;
// larger fields stream through the buffered feed.
void hmac_of(HmacSha256& mac, const AuditEvent& event, Sha256Digest& out) {
  mac.begin();
  const Decimal size(event.size);
  const std::array<std::string_view, 7> values = {
      event.prev_hmac, event.event_type,   event.target,     event.body_sha256,
      size.view(),     event.content_type, event.meta_sha256};
  // Per field at most: the longest label, 20 length digits and three separators.
  constexpr std::size_t kLongestLabel = 12;
  static_assert(std::all_of(AUDIT_HMAC_FIELDS.begin(), AUDIT_HMAC_FIELDS.end(),
                            [](std::string_view label) { return label.size() <= kLongestLabel; }));
  constexpr std::size_t kFieldOverhead = kLongestLabel + 20 + 3;
  constexpr std::size_t kMessageBuffer = 1024;
  std::size_t bound = 0;
  for (const std::string_view value : values) bound += value.size() + kFieldOverhead;
  if (bound <= kMessageBuffer) {
    std::array<char, kMessageBuffer> message;  // no zeroing: only the written bytes are hashed
    char* end = [&]<std::size_t... I>(std::index_sequence<I...>) {
      char* p = message.data();
      ((p = write_framed_field<I>(p, values[I])), ...);
      return p;
    }
    (std::make_index_sequence<AUDIT_HMAC_FIELDS.size()>{});
    mac.update(std::string_view(message.data(), static_cast<std::size_t>(end - message.data())));
  } else {
    BufferedFeed feed(mac);
    for (std::size_t i = 0; i < values.size(); ++i) {
      put_framed_field(feed, AUDIT_HMAC_FIELDS[i], values[i]);
    }
    feed.flush();
  }
  mac.final_bytes(out);
}

void put_meta_start(BufferedFeed<Sha256>& feed, std::string_view content_type) {
  feed.put("content-type");
  feed.put_nul();
  feed.put(content_type);
  feed.put_nul();
}

void put_meta_header(BufferedFeed<Sha256>& feed, std::string_view name, std::string_view value) {
  feed.put(name);
  feed.put_nul();
  feed.put(value);
  feed.put_nul();
}

// Equal lengths are compared over every byte pair, so the time taken does not tell where two
// chain values first differ.
bool constant_time_equal(std::string_view a, std::string_view b) {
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
  if (text.size() != hex.size()) return false;
  // Formatted here rather than by to_hex, so that the whole check inlines into the walk.
  static constexpr auto kHexPairs = [] {
    constexpr char kDigits[] = "0123456789abcdef";
    std::array<char, 512> pairs{};
    for (int b = 0; b < 256; ++b) {
      pairs[2 * b] = kDigits[b >> 4];
      pairs[2 * b + 1] = kDigits[b & 0x0F];
    }
    return pairs;
  }();
  for (std::size_t i = 0; i < digest.size(); ++i) {
    std::memcpy(hex.data() + 2 * i, &kHexPairs[2 * digest[i]], 2);
  }
  std::uint64_t difference = 0;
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

// One row of the chain query, as views valid until the next step.
struct ChainRow {
  std::int64_t id = 0;
  std::string_view event_type;
  std::string_view target;
  std::string_view body_sha256;
  std::int64_t size = 0;
  std::string_view content_type;
  std::string_view meta_sha256;
  std::string_view hmac;
  std::string_view prev_hmac;
  std::optional<std::string_view> header_name;
  std::optional<std::string_view> header_value;
};

Result<std::optional<std::string_view>, DbError> read_optional_text(const Statement& row,
                                                                    int column) {
  if (row.column_type(column) == ColumnType::Null) return std::optional<std::string_view>();
  auto text = row.column_text_view(column);
  if (!text) return Err{std::move(text).error()};
  return std::optional<std::string_view>(*text);
}

// Reads the event columns (the chain query's first nine) of the current row into `out`.
Result<void, DbError> read_chain_event(const Statement& row, ChainRow& out) {
  auto id = row.column_int64(0);
  if (!id) return Err{std::move(id).error()};
  out.id = *id;
  auto size = row.column_int64(4);
  if (!size) return Err{std::move(size).error()};
  out.size = *size;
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

// Reads the current row into `out`, which the walk reuses from row to row.
Result<void, DbError> read_chain_row(const Statement& row, ChainRow& out) {
  if (auto event = read_chain_event(row, out); !event) return event;
  auto name = read_optional_text(row, 9);
  if (!name) return Err{std::move(name).error()};
  out.header_name = *name;
  auto value = read_optional_text(row, 10);
  if (!value) return Err{std::move(value).error()};
  out.header_value = *value;
  return {};
}

// The running state of one walk. The event being grouped is checked as far as its first row
// allows when it starts (previous link, HMAC over the stored meta digest); its meta digest takes
// in the headers row by row and is compared when the event ends. Buffers are reused from event to
// event, so a long chain costs no allocation per event in this code.
class ChainWalk {
 public:
  explicit ChainWalk(std::string_view key) : mac_(key), meta_feed_(meta_) {}

  bool has_pending() const { return has_pending_; }
  std::int64_t pending_id() const { return pending_id_; }

  void start(const ChainRow& row) {
    has_pending_ = true;
    pending_id_ = row.id;
    prev_matches_ = constant_time_equal(row.prev_hmac, prev_);
    if (!prev_matches_) stored_prev_.assign(row.prev_hmac);
    stored_meta_.assign(row.meta_sha256);
    // The HMAC is compared while the row is at hand; its verdict waits for the earlier checks.
    hmac_matches_ = false;
    if (prev_matches_) {
      hmac_of(mac_,
              {prev_, row.event_type, row.target, row.body_sha256, row.content_type,
               row.meta_sha256, row.size},
              computed_hmac_);
      hmac_matches_ = constant_time_equal_hex(computed_hmac_, row.hmac);
      if (!hmac_matches_) stored_hmac_.assign(row.hmac);
    }
    put_meta_start(meta_feed_, row.content_type);
    add_header(row);
  }

  void add_header(const ChainRow& row) {
    if (row.header_name && row.header_value) {
      put_meta_header(meta_feed_, *row.header_name, *row.header_value);
    }
  }

  // Checks the pending event, if any, in order (previous link, meta digest, HMAC); the first
  // failure is the break. On success the event becomes the new chain head.
  std::optional<VerifyBreak> finish_pending() {
    if (!has_pending_) return std::nullopt;
    has_pending_ = false;
    meta_feed_.flush();
    meta_.final_bytes(computed_meta_);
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
    if (count_ == 0) genesis_ = prev_;
    ++count_;
    return std::nullopt;
  }

  // The walk's outcome once the rows are exhausted: the last event's break, or the chain's.
  ChainVerdict end(bool allow_empty) {
    if (auto brk = finish_pending()) return ChainVerdict(std::move(*brk));
    return verdict(allow_empty);
  }

  ChainVerdict verdict(bool allow_empty) const {
    if (count_ > 0) {
      return ChainVerdict::Valid{report_chain_value(genesis_), report_chain_value(prev_), count_};
    }
    if (allow_empty) return ChainVerdict::Valid{"hmac-", "hmac-", 0};
    return VerifyBreak{0, "at-least-one-event", "no-events"};
  }

 private:
  HmacSha256 mac_;
  Sha256 meta_;
  BufferedFeed<Sha256> meta_feed_;
  std::string prev_;
  std::string genesis_;
  std::uint64_t count_ = 0;

  bool has_pending_ = false;
  std::int64_t pending_id_ = 0;
  bool prev_matches_ = false;
  bool hmac_matches_ = false;
  std::string stored_prev_;
  std::string stored_meta_;
  std::string stored_hmac_;  // only when it did not match
  Sha256Digest computed_hmac_{};
  Sha256Digest computed_meta_{};
};

// Resets a statement when the walk leaves, by whatever path.
class ResetOnExit {
 public:
  explicit ResetOnExit(Statement& statement) : statement_(statement) {}
  ~ResetOnExit() { statement_.reset(); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  Statement& statement_;
};

// "Metadata can be read": anything that keeps the path from being stat'ed counts as absent.
bool path_exists(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return !error && std::filesystem::exists(status);
}

Result<std::int64_t, DbError> query_count(Connection& connection, const char* sql) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return Err{std::move(statement).error()};
  return statement->query_int64();
}

// The newest event's hmac, or empty for a chain without events.
Result<std::string, DbError> chain_head_or_empty(Connection& connection) {
  auto head = read_chain_head_hmac(connection);
  if (!head && head.error().kind == DbError::Kind::NoRow) return std::string();
  return head;
}

HeaderPairs recorded_headers(const HeaderPairs& headers) {
  HeaderPairs recorded;
  recorded.reserve(headers.size());
  for (const auto& [name, value] : headers) recorded.emplace_back(to_ascii_lower(name), value);
  // std::string compares as unsigned bytes, which is the order the digest is defined over.
  std::sort(recorded.begin(), recorded.end());
  return recorded;
}

Result<void, DbError> insert_event_headers(Connection& connection, std::int64_t event_id,
                                           const HeaderPairs& headers) {
  if (headers.empty()) return {};
  auto insert =
      connection.prepare_cached("INSERT INTO event_headers(event_id, name, value) VALUES(?, ?, ?)");
  if (!insert) return Err{std::move(insert).error()};
  for (const auto& [name, value] : headers) {
    insert->reset();
    if (auto r = insert->bind_int64(1, event_id); !r) return r;
    if (auto r = insert->bind_text(2, name); !r) return r;
    if (auto r = insert->bind_text(3, value); !r) return r;
    if (auto r = insert->run(); !r) return r;
  }
  return {};
}

Result<void, DbError> insert_meta_headers(Connection& connection, const HeaderPairs& headers) {
  if (headers.empty()) return {};
  auto insert = connection.prepare_cached("INSERT INTO meta_headers(name, value) VALUES(?, ?)");
  if (!insert) return Err{std::move(insert).error()};
  for (const auto& [name, value] : headers) {
    insert->reset();
    if (auto r = insert->bind_text(1, name); !r) return r;
    if (auto r = insert->bind_text(2, value); !r) return r;
    if (auto r = insert->run(); !r) return r;
  }
  return {};
}

Result<void, DbError> update_body_and_type(Connection& connection, std::string_view body,
                                           std::string_view content_type) {
  auto update =
      connection.prepare_cached("UPDATE stage_meta SET body = ?, content_type = ? WHERE id=1");
  if (!update) return Err{std::move(update).error()};
  if (auto r = update->bind_blob(1, body); !r) return r;
  if (auto r = update->bind_text(2, content_type); !r) return r;
  return update->run();
}

Result<void, DbError> update_body(Connection& connection, std::string_view body) {
  auto update = connection.prepare_cached("UPDATE stage_meta SET body = ? WHERE id=1");
  if (!update) return Err{std::move(update).error()};
  if (auto r = update->bind_blob(1, body); !r) return r;
  return update->run();
}

// The old body followed by `bytes`, read inside the caller's transaction.
Result<std::string, DbError> appended_body(Connection& connection, std::string_view bytes) {
  auto select = connection.prepare_cached("SELECT body FROM stage_meta WHERE id=1");
  if (!select) return Err{std::move(select).error()};
  auto row = select->step();
  if (!row) return Err{std::move(row).error()};
  if (!*row) return Err{DbError::no_row()};
  auto old_body = select->column_blob_view(0);
  if (!old_body) return Err{std::move(old_body).error()};
  std::string body;
  body.reserve(old_body->size() + bytes.size());
  body.append(*old_body).append(bytes);
  return body;
}

WorldWriteError storage_error(DbError error) { return WorldWriteError::storage(std::move(error)); }

}  // namespace

std::string audit_hmac(std::string_view key, const AuditEvent& event) {
  HmacSha256 mac(key);
  Sha256Digest out;
  hmac_of(mac, event, out);
  return hex_of(out);
}

std::string meta_sha256(std::string_view content_type, const HeaderPairs& headers) {
  Sha256 sha;
  BufferedFeed feed(sha);
  put_meta_start(feed, content_type);
  for (const auto& [name, value] : headers) put_meta_header(feed, name, value);
  feed.flush();
  return sha.final_hex();
}

std::string report_chain_value(std::string_view value) {
  if (value.substr(0, kHmacPrefix.size()) == kHmacPrefix) return std::string(value);
  return std::string(kHmacPrefix).append(value);
}

std::string debug_form(const AuditError& error) {
  switch (error.kind()) {
    case AuditError::Kind::Storage:
      return "Storage(" + error.storage_error().display() + ")";
    case AuditError::Kind::ChainBroken:
      return "ChainBroken(" + debug_form(error.chain_break()) + ")";
  }
  return "?";
}

Result<ChainVerdict, DbError> verify_chain_rows(Statement& chain_query, std::string_view key,
                                                bool allow_empty) {
  chain_query.reset();
  const ResetOnExit reset_on_exit(chain_query);
  ChainWalk walk(key);
  ChainRow row;
  for (;;) {
    auto stepped = chain_query.step();
    if (!stepped) return Err{std::move(stepped).error()};
    if (!*stepped) break;
    if (auto read = read_chain_row(chain_query, row); !read) return Err{std::move(read).error()};
    if (walk.has_pending() && row.id == walk.pending_id()) {
      walk.add_header(row);
      continue;
    }
    if (auto brk = walk.finish_pending()) return ChainVerdict(std::move(*brk));
    walk.start(row);
  }
  return walk.end(allow_empty);
}

Result<ChainVerdict, DbError> verify_chain_streams(Statement& events, Statement& headers,
                                                   std::string_view key, bool allow_empty) {
  events.reset();
  headers.reset();
  const ResetOnExit reset_events(events);
  const ResetOnExit reset_headers(headers);
  ChainWalk walk(key);
  ChainRow row;
  // The headers cursor: whether it stands on a row, and that row's event id.
  bool header_row = false;
  std::int64_t header_event = 0;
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
        if (auto brk = walk.finish_pending()) return ChainVerdict(std::move(*brk));
        walk.start(row);
        first_row = false;
      } else {
        walk.add_header(row);
      }
      if (!joined) break;
      if (auto advanced = next_header(); !advanced) return Err{std::move(advanced).error()};
      if (!header_row || header_event != row.id) break;
    }
  }
  return walk.end(allow_empty);
}

Result<void, AuditError> verify_chain(Connection& connection, std::string_view key,
                                      bool require_events) {
  auto events = connection.prepare_cached(kChainEventsQuery.data());
  if (!events) return Err{AuditError::storage(std::move(events).error())};
  auto headers = connection.prepare_cached(kChainHeadersQuery.data());
  if (!headers) return Err{AuditError::storage(std::move(headers).error())};
  auto verdict = verify_chain_streams(*events, *headers, key, !require_events);
  if (!verdict) return Err{AuditError::storage(std::move(verdict).error())};
  if (!verdict->is_valid()) return Err{AuditError::chain_broken(verdict->broken())};
  return {};
}

Result<std::string, DbError> append_audit_event(Connection& connection, std::string_view key,
                                                std::string_view event_type,
                                                std::string_view target,
                                                std::string_view body_sha256, std::int64_t size,
                                                std::string_view content_type,
                                                const HeaderPairs& headers) {
  const HeaderPairs recorded = recorded_headers(headers);
  const std::string meta = meta_sha256(content_type, recorded);
  auto prev = chain_head_or_empty(connection);
  if (!prev) return prev;
  std::string hmac =
      audit_hmac(key, {*prev, event_type, target, body_sha256, content_type, meta, size});

  auto insert = connection.prepare_cached(
      "INSERT INTO events(timestamp, event_type, target, body_sha256, size, content_type, "
      "meta_sha256, hmac, prev_hmac) VALUES(datetime('now'), ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!insert) return Err{std::move(insert).error()};
  const std::array<std::pair<int, std::string_view>, 7> texts = {{{1, event_type},
                                                                  {2, target},
                                                                  {3, body_sha256},
                                                                  {5, content_type},
                                                                  {6, meta},
                                                                  {7, hmac},
                                                                  {8, *prev}}};
  for (const auto& [index, text] : texts) {
    if (auto r = insert->bind_text(index, text); !r) return Err{std::move(r).error()};
  }
  if (auto r = insert->bind_int64(4, size); !r) return Err{std::move(r).error()};
  if (auto r = insert->run(); !r) return Err{std::move(r).error()};

  if (auto r = insert_event_headers(connection, connection.last_insert_rowid(), recorded); !r) {
    return Err{std::move(r).error()};
  }
  return hmac;
}

Result<std::string, AuditError> append_audit_in_transaction(
    Connection& connection, std::string_view event_type, std::string_view target,
    std::string_view body_sha256, std::int64_t size, std::string_view content_type,
    const HeaderPairs& headers, std::string_view key, bool require_events) {
  auto transaction = Transaction::begin_deferred(connection);
  if (!transaction) return Err{AuditError::storage(std::move(transaction).error())};
  if (auto verified = verify_chain(connection, key, require_events); !verified) {
    return Err{std::move(verified).error()};
  }
  auto hmac = append_audit_event(connection, key, event_type, target, body_sha256, size,
                                 content_type, headers);
  if (!hmac) return Err{AuditError::storage(std::move(hmac).error())};
  if (auto committed = transaction->commit(); !committed) {
    return Err{AuditError::storage(std::move(committed).error())};
  }
  return *std::move(hmac);
}

Result<void, WorldWriteError> check_chain_before_write(Connection& connection, std::string_view key,
                                                       bool existed) {
  bool require_events = false;
  if (existed) {
    static constexpr std::array<const char*, 4> kPristineProbes = {
        "SELECT COUNT(*) FROM events",
        "SELECT COUNT(*) FROM event_headers",
        "SELECT COUNT(*) FROM meta_headers",
        "SELECT CASE WHEN typeof(body) = 'blob' THEN length(body) ELSE -1 END FROM stage_meta "
        "WHERE id=1",
    };
    for (const char* probe : kPristineProbes) {
      auto value = query_count(connection, probe);
      if (!value) return Err{storage_error(std::move(value).error())};
      if (*value != 0) require_events = true;
    }
  }
  if (auto verified = verify_chain(connection, key, require_events); !verified) {
    return Err{WorldWriteError::audit(std::move(verified).error())};
  }
  return {};
}

Result<std::uint64_t, DbError> clear_meta_headers(Connection& connection) {
  auto remove = connection.prepare_cached("DELETE FROM meta_headers");
  if (!remove) return Err{std::move(remove).error()};
  if (auto r = remove->run(); !r) return Err{std::move(r).error()};
  return static_cast<std::uint64_t>(connection.changes());
}

Result<std::string, WorldWriteError> put_world(const std::filesystem::path& data_root,
                                               std::string_view world, std::string_view body,
                                               std::string_view content_type,
                                               const HeaderPairs& headers, std::string_view key) {
  const bool existed = path_exists(world_db_path(data_root, world));
  auto connection = open_or_create_world_db(data_root, world);
  if (!connection) return Err{storage_error(std::move(connection).error())};
  return put_world_on(*connection, world, body, content_type, headers, key, existed);
}

Result<std::string, WorldWriteError> put_world_on(Connection& connection, std::string_view world,
                                                  std::string_view body,
                                                  std::string_view content_type,
                                                  const HeaderPairs& headers, std::string_view key,
                                                  bool existed) {
  auto transaction = Transaction::begin_deferred(connection);
  if (!transaction) return Err{storage_error(std::move(transaction).error())};
  if (auto checked = check_chain_before_write(connection, key, existed); !checked) {
    return Err{std::move(checked).error()};
  }
  if (auto r = update_body_and_type(connection, body, content_type); !r) {
    return Err{storage_error(std::move(r).error())};
  }
  if (auto r = clear_meta_headers(connection); !r) {
    return Err{storage_error(std::move(r).error())};
  }
  if (auto r = insert_meta_headers(connection, headers); !r) {
    return Err{storage_error(std::move(r).error())};
  }
  auto hmac = append_audit_event(connection, key, "put", world, sha256_hex(body),
                                 static_cast<std::int64_t>(body.size()), content_type, headers);
  if (!hmac) return Err{storage_error(std::move(hmac).error())};
  if (auto committed = transaction->commit(); !committed) {
    return Err{storage_error(std::move(committed).error())};
  }
  return *std::move(hmac);
}

Result<std::optional<std::string>, WorldWriteError> append_world_body(
    const std::filesystem::path& data_root, std::string_view world, std::string_view bytes,
    std::string_view content_type, const HeaderPairs& headers, std::string_view key) {
  if (!path_exists(world_db_path(data_root, world))) return std::optional<std::string>();
  auto connection = open_or_create_world_db(data_root, world);
  if (!connection) return Err{storage_error(std::move(connection).error())};
  auto hmac = append_world_body_on(*connection, world, bytes, content_type, headers, key);
  if (!hmac) return Err{std::move(hmac).error()};
  return std::optional<std::string>(*std::move(hmac));
}

Result<std::string, WorldWriteError> append_world_body_on(
    Connection& connection, std::string_view world, std::string_view bytes,
    std::string_view content_type, const HeaderPairs& headers, std::string_view key) {
  auto transaction = Transaction::begin_deferred(connection);
  if (!transaction) return Err{storage_error(std::move(transaction).error())};
  if (auto checked = check_chain_before_write(connection, key, true); !checked) {
    return Err{std::move(checked).error()};
  }
  auto body = appended_body(connection, bytes);
  if (!body) return Err{storage_error(std::move(body).error())};
  if (auto r = update_body(connection, *body); !r) {
    return Err{storage_error(std::move(r).error())};
  }
  auto hmac = append_audit_event(connection, key, "append", world, sha256_hex(*body),
                                 static_cast<std::int64_t>(body->size()), content_type, headers);
  if (!hmac) return Err{storage_error(std::move(hmac).error())};
  if (auto committed = transaction->commit(); !committed) {
    return Err{storage_error(std::move(committed).error())};
  }
  return *std::move(hmac);
}

}  // namespace quarnel_core
