#include "engine_queries.hpp"

#include <gtest/gtest.h>

namespace quarnel_core {
namespace {

using Kind = AuditVerifyOutcome::Kind;

TEST(AuditVerifyOutcome, KindValuesAndPayloads) {
  EXPECT_EQ(static_cast<int>(Kind::Valid), 0);
  EXPECT_EQ(static_cast<int>(Kind::Broken), 1);
  EXPECT_EQ(static_cast<int>(Kind::NotApplicable), 2);

  const auto valid = AuditVerifyOutcome::valid(3, "hmac-a", "hmac-c");
  EXPECT_EQ(valid.kind, Kind::Valid);
  EXPECT_EQ(valid.events, 3u);
  EXPECT_EQ(valid.genesis, "hmac-a");
  EXPECT_EQ(valid.latest, "hmac-c");

  const VerifyBreak brk{0, "at-least-one-event", "no-events"};
  const auto broken = AuditVerifyOutcome::broken(brk);
  EXPECT_EQ(broken.kind, Kind::Broken);
  EXPECT_EQ(broken.brk, brk);
  EXPECT_EQ(broken.events, 0u);

  EXPECT_EQ(AuditVerifyOutcome::not_applicable().kind, Kind::NotApplicable);
  EXPECT_NE(AuditVerifyOutcome::broken(brk), AuditVerifyOutcome::not_applicable());
}

}  // namespace
}  // namespace quarnel_core
