/*
 * Derives connection budgets from the process's soft open-file limit, reads and raises that limit
 * through getrlimit and setrlimit, and recognises descriptor exhaustion in a database error. The
 * budget functions only do arithmetic on the limit they are given, so the limit must be raised
 * before they are called for the budgets to see the higher value.
 */
#include "descriptor_budget.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace quarnel_core {

ConnectionBudget connection_budget(std::uint64_t open_file_limit, std::size_t writer_max) {
  // With a limit of 1024: 1024 / 2 / 3 = 170 connections, then writers = min(writer_max, 42), and
  // readers = min(64, 170 - writers). Because writers never exceed connections / 4, the
  // subtraction cannot wrap.
  const std::uint64_t connections = open_file_limit / 2 / kDescriptorsPerConnection;
  const std::uint64_t writers = std::min<std::uint64_t>(writer_max, connections / 4);
  // Even the smallest limit keeps one reader: reads then go through the transient path with it.
  const std::uint64_t readers =
      std::max<std::uint64_t>(1, std::min(kKeptReadersForOpenCost, connections - writers));
  return {readers, static_cast<std::size_t>(writers)};
}

std::uint64_t client_connection_share(std::uint64_t open_file_limit) { return open_file_limit / 4; }

std::uint64_t open_file_limit() {
  rlimit limit{};
  // A failed read also yields the largest u64, so the budgets then give readers 64 and writers
  // `writer_max`.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return limit.rlim_cur;
}

Result<void, std::error_code> raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Err{std::error_code(errno, std::system_category())};
  }
  // When the soft limit already equals the hard one, setrlimit is skipped.
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Err{std::error_code(errno, std::system_category())};
  }
  return {};
}

bool is_descriptor_exhaustion(const DbError& error) {
  return error.is_sqlite() && (error.system_errno == EMFILE || error.system_errno == ENFILE);
}

}  // namespace quarnel_core
