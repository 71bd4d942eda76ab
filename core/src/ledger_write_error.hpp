// The error of a delete-ledger write, as the delete steps and the error mapping see it. The
// ledger writer itself lives in delete_ledger.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "audit_chain.hpp"
#include "sqlite.hpp"

namespace quarnel_core {

// The error of a ledger write. Kind values are fixed.
class LedgerWriteError {
 public:
  enum class Kind : std::uint8_t {
    Audit = 0,   // the append failed or the ledger's chain did not verify
    Sqlite = 1,  // the ledger database could not be opened or created
    Worker = 2,  // the blocking job did not complete
  };

  static LedgerWriteError audit(AuditError error) { return LedgerWriteError(std::move(error)); }
  static LedgerWriteError sqlite(DbError error) { return LedgerWriteError(std::move(error)); }
  static LedgerWriteError worker() { return LedgerWriteError(WorkerGone{}); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // The carried value, or nullptr when the error is of another kind.
  const AuditError* audit_error() const { return std::get_if<AuditError>(&value_); }
  const DbError* db_error() const { return std::get_if<DbError>(&value_); }

 private:
  struct WorkerGone {};
  template <class T>
  explicit LedgerWriteError(T value) : value_(std::move(value)) {}
  std::variant<AuditError, DbError, WorkerGone> value_;
};

// `Audit(ChainBroken(VerifyBreak { ... }))`, `Audit(Storage(<database error text>))`,
// `Sqlite(<database error text>)` or `Worker`.
std::string to_string(const LedgerWriteError& error);

}  // namespace quarnel_core
