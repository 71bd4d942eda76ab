// A SQLite VFS for tests that wraps the default one and makes chosen file operations fail the way
// a full disk (or another device error) makes them fail: SQLite gets the chosen result code and,
// like the unix VFS reading errno, the chosen system error from xGetLastError. While it exists it
// is the process's default VFS and stands in for "unix-excl" as well, so every connection the
// engine opens goes through it. One at a time.
//
// Besides failing every matching operation (`arm`), it counts the storage calls an operation
// makes (every write, truncate, sync and growth of a shared-memory index, and every directory
// change and sync the world store makes) and fails the Nth of them (`arm_nth`), so that a test can
// try a fault at every point an operation reaches.
//
// It also models a power cut (`track_power_loss`, `cut_power_at`, `restore_after_power_loss`):
// each file keeps the bytes it had at its last sync, and each change of a directory entry is kept
// only once the directory holding the entry was synced (by the world store, or by SQLite itself
// when it syncs the directory of a new journal or write-ahead log). At the cut every later call
// fails and nothing more reaches the disk; the restore rewrites the files and undoes the entry
// changes that a cut would have lost; a directory removed or renamed for good settles every
// earlier change inside it. What the model leaves out: the shared-memory index (SQLite rebuilds
// it), the order in which a file system may store unsynced changes (a cut here loses every one of
// them), and torn sector writes.
#pragma once

#include <filesystem>
#include <string>

namespace quarnel_core::test_support {

// The file operations a fault can hit.
enum class VfsStep { Write, Truncate, Sync, ShmMap };

struct VfsFault {
  VfsStep step = VfsStep::Write;
  int sqlite_code = 0;   // what the operation returns, such as SQLITE_IOERR_WRITE
  int system_errno = 0;  // what xGetLastError reports afterwards, such as ENOSPC
  // Only files whose name ends so (such as "-wal"); empty for every file.
  std::string file_suffix;
};

// How the Nth storage call fails; each call fails with the result code the unix VFS gives it for
// that error (a write SQLITE_FULL or SQLITE_IOERR_WRITE, a sync SQLITE_IOERR_FSYNC, ...), and a
// directory change with the system error.
enum class FaultKind {
  DiskFull,    // ENOSPC
  IoError,     // EIO
  ShortWrite,  // a write stores its first half and reports SQLITE_FULL; other calls: DiskFull
};

const char* fault_kind_name(FaultKind kind);

struct NthFault {
  int n = 1;  // counted from 1, from the `arm_nth` call
  FaultKind kind = FaultKind::DiskFull;
  bool lasting = false;  // every later call fails too, as on a disk that stays full
};

class FailingVfs {
 public:
  FailingVfs();   // registers itself as the default VFS and as the store's directory observer
  ~FailingVfs();  // makes the previous default the default again
  FailingVfs(const FailingVfs&) = delete;
  FailingVfs& operator=(const FailingVfs&) = delete;

  // Every matching operation fails from now on, until `disarm`.
  void arm(VfsFault fault);
  // Starts counting storage calls from zero and fails the chosen one.
  void arm_nth(NthFault fault);
  // Starts counting storage calls from zero; nothing fails.
  void count_calls();
  // Starts counting opens from zero: every open system call of SQLite's unix layer, and every
  // directory the world store opens (to list or sync it, or to remove it with its contents). The
  // Nth of them fails, and with `lasting` every later one too, as when no descriptor is free:
  // EMFILE, and SQLite's layer handles the failure as its own. With `n` 0 nothing fails. Counts
  // until `disarm`.
  void arm_nth_open(int n, bool lasting = false);
  // Opens counted since the last `arm_nth_open`.
  int opens() const;
  void disarm();
  // How many operations failed since the last `arm` or `arm_nth`.
  int failures() const;
  // Storage calls counted since the last `arm_nth` or `count_calls`.
  int calls() const;

  // Starts the power-loss model for files and directories under `root`. Files opened earlier and
  // files already there count as synced as they are.
  void track_power_loss(const std::filesystem::path& root);
  // The power goes at the Nth storage call from now on: that call and every later one fails (EIO)
  // and changes nothing that lasts.
  void cut_power_at(int n);
  bool power_is_cut() const;
  // After every connection is closed: the files and directory entries under the root become what
  // the cut left of them, and the model stops.
  void restore_after_power_loss();
};

}  // namespace quarnel_core::test_support
