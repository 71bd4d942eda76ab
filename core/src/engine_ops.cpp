#include "engine_ops.hpp"

#include <array>
#include <string>
#include <utility>

#include "events.hpp"
#include "text.hpp"

namespace quarnel_core {

// Storage errors ---

namespace {

constexpr std::array<std::string_view, 4> kFullTexts = {"database or disk is full", "disk is full",
                                                        "no space left", "not enough space"};
constexpr std::array<std::string_view, 2> kBusyTexts = {"database is locked",
                                                        "database table is locked"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
  for (std::string_view needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

StorageErrorClass classify_storage_error(const DbError& error) {
  const int primary = error.primary_code();
  if (error.is_sqlite() && primary == kSqliteFull) return StorageErrorClass::Full;
  const std::string text = to_ascii_lower(error.display());
  if (contains_any(text, kFullTexts)) return StorageErrorClass::Full;
  if (error.is_sqlite() && (primary == kSqliteBusy || primary == kSqliteLocked)) {
    return StorageErrorClass::Busy;
  }
  if (contains_any(text, kBusyTexts)) return StorageErrorClass::Busy;
  return StorageErrorClass::Other;
}

EngineErrorKind storage_error_kind(StorageErrorClass storage_class) {
  switch (storage_class) {
    case StorageErrorClass::Busy:
      return EngineErrorKind::storage_busy();
    case StorageErrorClass::Full:
      return EngineErrorKind::storage_full();
    case StorageErrorClass::Other:
      return EngineErrorKind::storage();
  }
  return EngineErrorKind::storage();
}

std::optional<int> sqlite_code_category(const DbError& error) {
  if (!error.is_sqlite()) return std::nullopt;
  const int primary = error.primary_code();
  if (primary >= 2 && primary <= 15) return primary - 2;
  if (primary >= 17 && primary <= 23) return primary - 3;
  if (primary == 25 || primary == 26) return primary - 4;
  return 23;
}

void log_storage_error(std::string_view scope, const DbError& error, std::string_view operation,
                       std::string_view world) {
  if (!events_enabled()) return;
  Event event{std::string(kEngineOpsEventTarget), EventLevel::Error, "engine storage error", {}};
  event.fields.reserve(5);
  event.fields.push_back({"scope", std::string(scope)});
  event.fields.push_back({"operation", std::string(operation)});
  event.fields.push_back({"world", std::string(world)});
  if (const auto category = sqlite_code_category(error)) {
    event.fields.push_back({"sqlite_code", std::to_string(*category)});
  }
  event.fields.push_back({"error", error.display()});
  emit_event(event);
}

void log_audit_chain_broken(std::string_view scope, const VerifyBreak& brk,
                            std::string_view operation, std::string_view world) {
  if (!events_enabled()) return;
  Event event{
      std::string(kEngineOpsEventTarget), EventLevel::Error, "engine audit chain broken", {}};
  event.fields.reserve(6);
  event.fields.push_back({"scope", std::string(scope)});
  event.fields.push_back({"operation", std::string(operation)});
  event.fields.push_back({"world", std::string(world)});
  event.fields.push_back({"break_at", std::to_string(brk.break_at)});
  event.fields.push_back({"expected", brk.expected});
  event.fields.push_back({"actual", brk.actual});
  emit_event(event);
}

}  // namespace quarnel_core
