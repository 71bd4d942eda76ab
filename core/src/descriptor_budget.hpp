// The process's open-file limit and the shares of it that the engine's kept database connections
// and the clients' connections may hold: the read cache and the kept writers stay within theirs,
// the HTTP server within its own, so that the descriptors that the event loops, the blocking
// pool's own databases and SQLite's temporary files need are always left over. Also what tells a
// database error apart as a lack of descriptors.
//
// This module reads and raises the limit; it opens nothing and keeps nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>

#include "result.hpp"
#include "sqlite.hpp"

namespace quarnel_core {

// What one kept connection to a world holds: the database and its write-ahead log (the log's
// index lives in memory), and at worst the database descriptor of another connection to the same
// world that closed meanwhile, which SQLite keeps open until the world's last connection closes
// because closing it would drop the process's locks on the file.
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

// How many client connections may be open at once: a quarter of `open_file_limit`, beside the
// half for kept connections, so that the last quarter stays for the event loops, the databases
// that operations open for a moment and SQLite's temporary files.
std::uint64_t client_connection_share(std::uint64_t open_file_limit);

// The soft RLIMIT_NOFILE; an unlimited or unreadable limit gives the largest u64.
std::uint64_t open_file_limit();

// Raises the soft RLIMIT_NOFILE to the hard one; the system's error when that was refused.
Result<void, std::error_code> raise_open_file_limit();

// A database error that SQLite met because the process or the system had no descriptor left
// (EMFILE or ENFILE, opening a database, its log or its shared index).
bool is_descriptor_exhaustion(const DbError& error);

}  // namespace quarnel_core
