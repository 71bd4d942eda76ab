// The engine's shared vocabulary: what an engine operation reports when it fails, and the plain
// records that more than one module passes around.
//
// Every surface maps `EngineErrorKind` to its own answer with a `switch` over `Code`; the numeric
// values are fixed because the CoAP answer tables are indexed by them. This header holds types
// only: it decides nothing, performs no I/O and depends on nothing but the standard library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quarnel_core {

// What a refused request lacked.
enum class AuthNeed : std::uint8_t { Read = 0, Write = 1, WriteApprove = 2, Delete = 3 };

// The variant's name, for diagnostics.
constexpr std::string_view auth_need_name(AuthNeed need) {
  switch (need) {
    case AuthNeed::Read:
      return "Read";
    case AuthNeed::Write:
      return "Write";
    case AuthNeed::WriteApprove:
      return "WriteApprove";
    case AuthNeed::Delete:
      return "Delete";
  }
  return "?";  // only reachable with a value cast from outside the enumeration
}

// A quota refusal: the bytes in use before the write, the quota, and the total the store would
// hold after the write (saturating at the largest value).
struct QuotaError {
  std::uint64_t used = 0;
  std::uint64_t limit = 0;
  std::uint64_t needed = 0;

  friend constexpr bool operator==(const QuotaError&, const QuotaError&) = default;
};

// The class a database error falls into; the engine reports the three as StorageBusy,
// StorageFull and Storage.
enum class StorageErrorClass : std::uint8_t { Busy = 0, Full = 1, Other = 2 };

constexpr std::string_view storage_error_class_name(StorageErrorClass c) {
  switch (c) {
    case StorageErrorClass::Busy:
      return "Busy";
    case StorageErrorClass::Full:
      return "Full";
    case StorageErrorClass::Other:
      return "Other";
  }
  return "?";
}

// The error of an engine operation: a code plus the payload that code carries. Fields that the
// code does not use keep their defaults, so two errors compare equal exactly when their code and
// payload are equal. `text` always refers to a string with static storage duration.
struct EngineErrorKind {
  enum class Code : std::uint8_t {
    Unauthorized = 0,        // need
    InvalidPath = 1,         //
    NotFound = 2,            //
    AppendOnly = 3,          //
    PayloadTooLarge = 4,     // limit
    PreconditionFailed = 5,  // text
    QuotaExceeded = 6,       // quota
    StorageBusy = 7,         //
    StorageFull = 8,         //
    Storage = 9,             //
    SubscriptionLimit = 10,  //
    ShuttingDown = 11,       //
    Internal = 12,           // text
    // The process had no file descriptor left for the storage step; passes once one is free.
    OutOfDescriptors = 13,  //
  };

  Code code = Code::Internal;
  AuthNeed need{};
  std::uint64_t limit = 0;
  std::string_view text;
  QuotaError quota{};

  // A kind with no payload; the factories below fill in the payload their code carries.
  static constexpr EngineErrorKind of(Code c) {
    EngineErrorKind e;
    e.code = c;
    return e;
  }

  static constexpr EngineErrorKind unauthorized(AuthNeed n) {
    EngineErrorKind e = of(Code::Unauthorized);
    e.need = n;
    return e;
  }
  static constexpr EngineErrorKind invalid_path() { return of(Code::InvalidPath); }
  static constexpr EngineErrorKind not_found() { return of(Code::NotFound); }
  static constexpr EngineErrorKind append_only() { return of(Code::AppendOnly); }
  static constexpr EngineErrorKind payload_too_large(std::uint64_t limit_bytes) {
    EngineErrorKind e = of(Code::PayloadTooLarge);
    e.limit = limit_bytes;
    return e;
  }
  // `static_text` must outlive every copy of the error (a string literal or another static).
  static constexpr EngineErrorKind precondition_failed(std::string_view static_text) {
    EngineErrorKind e = of(Code::PreconditionFailed);
    e.text = static_text;
    return e;
  }
  static constexpr EngineErrorKind quota_exceeded(QuotaError q) {
    EngineErrorKind e = of(Code::QuotaExceeded);
    e.quota = q;
    return e;
  }
  static constexpr EngineErrorKind storage_busy() { return of(Code::StorageBusy); }
  static constexpr EngineErrorKind storage_full() { return of(Code::StorageFull); }
  static constexpr EngineErrorKind storage() { return of(Code::Storage); }
  static constexpr EngineErrorKind out_of_descriptors() { return of(Code::OutOfDescriptors); }
  static constexpr EngineErrorKind subscription_limit() { return of(Code::SubscriptionLimit); }
  static constexpr EngineErrorKind shutting_down() { return of(Code::ShuttingDown); }
  static constexpr EngineErrorKind internal(std::string_view static_text) {
    EngineErrorKind e = of(Code::Internal);
    e.text = static_text;
    return e;
  }

  // The variant's name, for diagnostics.
  static constexpr std::string_view code_name(Code c) {
    switch (c) {
      case Code::Unauthorized:
        return "Unauthorized";
      case Code::InvalidPath:
        return "InvalidPath";
      case Code::NotFound:
        return "NotFound";
      case Code::AppendOnly:
        return "AppendOnly";
      case Code::PayloadTooLarge:
        return "PayloadTooLarge";
      case Code::PreconditionFailed:
        return "PreconditionFailed";
      case Code::QuotaExceeded:
        return "QuotaExceeded";
      case Code::StorageBusy:
        return "StorageBusy";
      case Code::StorageFull:
        return "StorageFull";
      case Code::Storage:
        return "Storage";
      case Code::SubscriptionLimit:
        return "SubscriptionLimit";
      case Code::ShuttingDown:
        return "ShuttingDown";
      case Code::Internal:
        return "Internal";
      case Code::OutOfDescriptors:
        return "OutOfDescriptors";
    }
    return "?";
  }
  constexpr std::string_view name() const { return code_name(code); }

  friend constexpr bool operator==(const EngineErrorKind&, const EngineErrorKind&) = default;
};

// Stored headers of a world: (name, value) pairs in stored order.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// A world's metadata without its body.
struct WorldHead {
  std::string content_type;
  std::uint64_t size = 0;
  HeaderPairs headers;

  friend bool operator==(const WorldHead&, const WorldHead&) = default;
};

// A world the listing of the data root skipped because its database's metadata could not be read
// for another reason than its absence (a directory the process may not search, for one).
struct UnreadableWorld {
  std::string world;  // the decoded directory name
  std::error_code error;

  friend bool operator==(const UnreadableWorld&, const UnreadableWorld&) = default;
};

}  // namespace quarnel_core
