// The listen pattern and Last-Event-ID: a cursor value, a pattern and a path in, the cursor, the
// normalised pattern and the replayed events out.
#include "server/http/listen.hpp"

#include <deque>
#include <string>

#include "fuzz_support.hpp"
#include "listen_hub.hpp"
#include "server/http/header_text.hpp"

using namespace quarnel_core;
using namespace quarnel_core::server;

namespace {

// A retained ring as publishing leaves it: numbered in order, paths from world paths.
std::deque<ListenEvent> sample_ring() {
  std::deque<ListenEvent> ring;
  const std::string_view worlds[] = {"home/a", "home/a/b", "tmp/x", "home/ab", "var/log/z"};
  std::uint64_t seq = 0;
  for (const std::string_view world : worlds) {
    ring.emplace_back("/" + std::string(world), "tag", ++seq, WriteKind::Put);
  }
  return ring;
}

void check_cursor(std::string_view value) {
  const std::optional<std::uint64_t> cursor = parse_listen_cursor(value);
  if (cursor) {
    std::string_view digits = trim_blanks(value);
    if (digits.front() == '+') digits.remove_prefix(1);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    char buf[24];
    FUZZ_CHECK(decimal_text(*cursor, buf) == digits);
  }
  http::fields headers;
  headers.set("Last-Event-ID", value);
  FUZZ_CHECK(listen_cursor(headers) == (is_visible_ascii(value) ? cursor : std::nullopt));
}

void check_pattern(std::string_view text, std::string_view path) {
  const std::string pattern = normalize_listen_pattern(text);
  FUZZ_CHECK(pattern == "*" || pattern.front() == '/');
  FUZZ_CHECK(normalize_listen_pattern(pattern) == pattern);
  if (pattern.back() == '*') {
    const std::string_view prefix = std::string_view(pattern).substr(0, pattern.size() - 1);
    FUZZ_CHECK(listen_pattern_matches(pattern, prefix));
    FUZZ_CHECK(listen_pattern_matches(pattern, path) ==
               (pattern == "*" || path.starts_with(prefix)));
  } else {
    FUZZ_CHECK(listen_pattern_matches(pattern, path) == (path == pattern));
  }
}

// Replay gives exactly the retained events above the cursor that match, in ring order.
void check_replay(std::string_view text, std::uint64_t cursor) {
  const std::string pattern = normalize_listen_pattern(text);
  const std::deque<ListenEvent> ring = sample_ring();
  auto it = ring.cbegin();
  std::deque<std::uint64_t> replayed;
  while (std::optional<ListenStreamItem> item =
             next_replay_match(it, ring.cend(), cursor, pattern)) {
    const auto* event = std::get_if<ListenStreamItem::Event>(&item->value);
    FUZZ_CHECK(event != nullptr);
    replayed.push_back(event->seq);
  }
  std::deque<std::uint64_t> expected;
  for (const ListenEvent& event : ring) {
    if (event.seq > cursor && listen_pattern_matches(pattern, event.path)) {
      expected.push_back(event.seq);
    }
  }
  FUZZ_CHECK(replayed == expected);
}

}  // namespace

// Lines: a Last-Event-ID value, a pattern as the route decoded it, a path.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = fuzz::split_fields(fuzz::input_text(data, size), 3);
  check_cursor(fields[0]);
  check_pattern(fields[1], fields[2]);
  check_replay(fields[1], parse_listen_cursor(fields[0]).value_or(0) % 8);
  return 0;
}
