// The process's open-file limit and the share of it that the engine's kept database connections
// may hold: the read cache and the kept writers stay within it, so that the descriptors that
// connections, the event loops, the blocking pool's own databases and SQLite's temporary files
// need are always left over. Also what tells a database error apart as a lack of descriptors.
//
// This module reads and raises the limit; it opens nothing and keeps nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>

#include "result.hpp"
#include "sqlite.hpp"

namespace quarnel_core {

// What one kept connection to a world holds: the database, its write-ahead log and the shared
// index of that log.
inline constexpr std::uint64_t kDescriptorsPerConnection = 3;

// Every open of a database walks SQLite's process-wide list of open files under one global mutex
// (the unix VFS looks the new file's inode up there), so each kept reader connection makes every
// open in the process slower, and opens from all threads take turns on that walk. Where reads
// spread over many more worlds than are kept, more kept readers made every read slower
// (bench/http/many_worlds.sh); this many still keep a small working set of worlds open.
inline constexpr std::uint64_t kKeptReadersForOpenCost = 64;

// How many connections each cache may keep open.
struct ConnectionBudget {
  std::uint64_t read_connections = 0;  // at least 1
  std::size_t writer_connections = 0;  // at most `kWriterCacheMaxEntries`

  friend bool operator==(const ConnectionBudget&, const ConnectionBudget&) = default;
};

// Half of `open_file_limit` goes to kept connections, the other half stays free for everything
// else. The writers get a quarter of those connections, up to `writer_max`; the readers the rest,
// up to `kKeptReadersForOpenCost`.
ConnectionBudget connection_budget(std::uint64_t open_file_limit, std::size_t writer_max);

// The soft RLIMIT_NOFILE; an unlimited or unreadable limit gives the largest u64.
std::uint64_t open_file_limit();

// Raises the soft RLIMIT_NOFILE to the hard one; the system's error when that was refused.
Result<void, std::error_code> raise_open_file_limit();

// A database error that SQLite met because the process or the system had no descriptor left
// (EMFILE or ENFILE, opening a database, its log or its shared index).
bool is_descriptor_exhaustion(const DbError& error);

}  // namespace quarnel_core
