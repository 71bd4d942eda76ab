#include "ledger_write_error.hpp"

namespace quarnel_core {

std::string debug_form(const LedgerWriteError& error) {
  switch (error.kind()) {
    case LedgerWriteError::Kind::Audit:
      return "Audit(" + debug_form(*error.audit_error()) + ")";
    case LedgerWriteError::Kind::Sqlite:
      return "Sqlite(" + error.db_error()->display() + ")";
    case LedgerWriteError::Kind::Worker:
      return "Worker";
  }
  return "?";
}

}  // namespace quarnel_core
