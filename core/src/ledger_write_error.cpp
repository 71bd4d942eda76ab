/*
 * Renders a ledger write error as text, naming its kind and nesting the text of the carried audit
 * or database error.
 */
#include "ledger_write_error.hpp"

namespace quarnel_core {

std::string to_string(const LedgerWriteError& error) {
  switch (error.kind()) {
    case LedgerWriteError::Kind::Audit:
      return "Audit(" + to_string(*error.audit_error()) + ")";
    case LedgerWriteError::Kind::Sqlite:
      return "Sqlite(" + error.db_error()->to_string() + ")";
    case LedgerWriteError::Kind::Worker:
      return "Worker";
  }
  return "?";
}

}  // namespace quarnel_core
