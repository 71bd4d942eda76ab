/*
 * Tests that copies of an AppState share one request counter and the same header-name sets, so a
 * count taken through any copy continues from the others.
 */
#include "server/state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace quarnel_core::server {
namespace {

TEST(AppState, CopiesShareTheCounterAndTheSets) {
  HeaderNameSet persist;
  HeaderNameSet deny;
  const AppState a = make_app_state(nullptr, 1234, std::move(persist), std::move(deny));
  const AppState b =
      a;  // NOLINT(performance-unnecessary-copy-initialization): the copy is the point
  EXPECT_EQ(a.request_counter->load(), 0u);
  // fetch_add returns the earlier value, hence the plus one: 0 becomes 1 through a, then 1 becomes
  // 2 through b.
  const std::uint64_t first = a.request_counter->fetch_add(1) + 1;
  const std::uint64_t second = b.request_counter->fetch_add(1) + 1;
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(a.persist_headers.get(), b.persist_headers.get());
  EXPECT_EQ(a.deny_headers.get(), b.deny_headers.get());
  EXPECT_EQ(b.max_world_bytes, 1234u);
}

}  // namespace
}  // namespace quarnel_core::server
