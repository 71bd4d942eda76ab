// Test that the header is self-contained.
#include "engine_types.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace quarnel_core {
namespace {

using Code = EngineErrorKind::Code;

// Each AuthNeed has a fixed byte value, 0 to 3, and a name spelled like its enumerator.
TEST(EngineTypes, AuthNeedNamesAndValues) {
  static constexpr struct {
    AuthNeed need;
    std::uint8_t value;
    std::string_view name;
  } cases[] = {
      {AuthNeed::Read, 0, "Read"},
      {AuthNeed::Write, 1, "Write"},
      {AuthNeed::WriteApprove, 2, "WriteApprove"},
      {AuthNeed::Delete, 3, "Delete"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<std::uint8_t>(c.need), c.value) << c.name;
    EXPECT_EQ(auth_need_name(c.need), c.name);
  }
  // WriteApprove is what the write paths compute as Write plus one.
  EXPECT_EQ(static_cast<AuthNeed>(static_cast<std::uint8_t>(AuthNeed::Write) + 1),
            AuthNeed::WriteApprove);
}

// Busy, Full and Other hold 0, 1 and 2, each named by its spelling.
TEST(EngineTypes, StorageErrorClassValues) {
  EXPECT_EQ(static_cast<int>(StorageErrorClass::Busy), 0);
  EXPECT_EQ(static_cast<int>(StorageErrorClass::Full), 1);
  EXPECT_EQ(static_cast<int>(StorageErrorClass::Other), 2);
  EXPECT_EQ(storage_error_class_name(StorageErrorClass::Busy), "Busy");
  EXPECT_EQ(storage_error_class_name(StorageErrorClass::Full), "Full");
  EXPECT_EQ(storage_error_class_name(StorageErrorClass::Other), "Other");
}

// Every kind, built through its factory: fixed value, name, and the payload it carries.
TEST(EngineTypes, EveryErrorKindHasItsValueAndName) {
  // Distinct fields, so a swapped quota field would show in the comparison below.
  const QuotaError quota{10, 20, 30};
  const struct {
    EngineErrorKind kind;
    std::uint8_t value;
    std::string_view name;
  } cases[] = {
      {EngineErrorKind::unauthorized(AuthNeed::Delete), 0, "Unauthorized"},
      {EngineErrorKind::invalid_path(), 1, "InvalidPath"},
      {EngineErrorKind::not_found(), 2, "NotFound"},
      {EngineErrorKind::append_only(), 3, "AppendOnly"},
      {EngineErrorKind::payload_too_large(67108864), 4, "PayloadTooLarge"},
      {EngineErrorKind::precondition_failed("If-Match did not match current ETag"), 5,
       "PreconditionFailed"},
      {EngineErrorKind::quota_exceeded(quota), 6, "QuotaExceeded"},
      {EngineErrorKind::storage_busy(), 7, "StorageBusy"},
      {EngineErrorKind::storage_full(), 8, "StorageFull"},
      {EngineErrorKind::storage(), 9, "Storage"},
      {EngineErrorKind::subscription_limit(), 10, "SubscriptionLimit"},
      {EngineErrorKind::shutting_down(), 11, "ShuttingDown"},
      {EngineErrorKind::internal("sqlite worker failed"), 12, "Internal"},
  };
  // expected_value counts up from 0, so a row out of order or a skipped code fails at that row.
  std::uint8_t expected_value = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<std::uint8_t>(c.kind.code), c.value) << c.name;
    EXPECT_EQ(c.value, expected_value++) << "table out of order at " << c.name;
    EXPECT_EQ(c.kind.name(), c.name);
    EXPECT_EQ(EngineErrorKind::code_name(c.kind.code), c.name);
  }
  // Payloads are checked by table index: 0 unauthorized, 4 payload_too_large, 5
  // precondition_failed, 6 quota_exceeded, 12 internal.
  EXPECT_EQ(cases[0].kind.need, AuthNeed::Delete);
  EXPECT_EQ(cases[4].kind.limit, 67108864u);
  EXPECT_EQ(cases[5].kind.text, "If-Match did not match current ETag");
  EXPECT_EQ(cases[6].kind.quota, quota);
  EXPECT_EQ(cases[12].kind.text, "sqlite worker failed");
}

// Equality takes the payload into account as well as the code: the same code with another need,
// limit or quota field is unequal.
TEST(EngineTypes, ErrorsCompareByCodeAndPayload) {
  EXPECT_EQ(EngineErrorKind::unauthorized(AuthNeed::Read),
            EngineErrorKind::unauthorized(AuthNeed::Read));
  EXPECT_NE(EngineErrorKind::unauthorized(AuthNeed::Read),
            EngineErrorKind::unauthorized(AuthNeed::Write));
  EXPECT_NE(EngineErrorKind::payload_too_large(1), EngineErrorKind::payload_too_large(2));
  EXPECT_NE(EngineErrorKind::storage(), EngineErrorKind::storage_busy());
  EXPECT_NE(EngineErrorKind::quota_exceeded({1, 2, 3}), EngineErrorKind::quota_exceeded({1, 2, 4}));
  // Texts compare by content, not by address.
  static constexpr char kA[] = "x";
  static constexpr char kB[] = "x";
  EXPECT_EQ(EngineErrorKind::internal(kA), EngineErrorKind::internal(kB));
  // The same text under a different code is unequal.
  EXPECT_NE(EngineErrorKind::internal("x"), EngineErrorKind::precondition_failed("x"));
}

// Values at the top of the uint64 range pass through unchanged. The static_assert shows that
// building the kind and reading its quota work in a constant expression.
TEST(EngineTypes, QuotaErrorHoldsFullRange) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr QuotaError q{kMax - 1, kMax - 1, kMax};
  static_assert(EngineErrorKind::quota_exceeded(q).quota.needed == kMax);
  EXPECT_EQ(EngineErrorKind::quota_exceeded(q).quota.used, kMax - 1);
}

TEST(EngineTypes, WorldHeadKeepsHeaderOrder) {
  // Headers are an ordered sequence: "x-b" stays first, and the same pairs in another order
  // compare unequal.
  WorldHead head{"text/plain", 3, {{"x-b", "1"}, {"x-a", "2"}}};
  EXPECT_EQ(head.headers.front().first, "x-b");
  WorldHead other = head;
  EXPECT_EQ(head, other);
  other.headers = {{"x-a", "2"}, {"x-b", "1"}};
  EXPECT_NE(head, other);
}

}  // namespace
}  // namespace quarnel_core
