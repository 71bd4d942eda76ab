// A SQLite VFS for tests that wraps the default one and makes chosen file operations fail the way
// a full disk (or another device error) makes them fail: SQLite gets the chosen result code and,
// like the unix VFS reading errno, the chosen system error from xGetLastError. While it exists it
// is the process's default VFS, so every connection the engine opens goes through it. One at a
// time.
#pragma once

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

class FailingVfs {
 public:
  FailingVfs();   // registers itself as the default VFS
  ~FailingVfs();  // makes the previous default the default again
  FailingVfs(const FailingVfs&) = delete;
  FailingVfs& operator=(const FailingVfs&) = delete;

  // Every matching operation fails from now on, until `disarm`.
  void arm(VfsFault fault);
  void disarm();
  // How many operations failed since the last `arm`.
  int failures() const;
};

}  // namespace quarnel_core::test_support
