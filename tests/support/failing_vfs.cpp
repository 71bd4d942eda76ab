#include "failing_vfs.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace quarnel_core::test_support {
namespace {

// Our file object: the wrapped VFS's own file follows it in the same allocation.
struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real;
  const char* name;  // SQLite keeps it valid until xClose; null for temporary files
};

// Stay set once made: a connection opened through the shim keeps using it after the FailingVfs
// that registered it went.
sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;
bool g_installed = false;
std::mutex g_mutex;
std::optional<VfsFault> g_fault;  // guarded by g_mutex
std::atomic<int> g_failures{0};
std::atomic<int> g_last_errno{0};

// The fault's result code when it applies to this call, else SQLITE_OK.
int injected(const ShimFile* file, VfsStep step) {
  std::lock_guard lock(g_mutex);
  if (!g_fault || g_fault->step != step) return SQLITE_OK;
  const std::string_view name = file->name == nullptr ? "" : file->name;
  const std::string_view suffix = g_fault->file_suffix;
  if (name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix) {
    return SQLITE_OK;
  }
  g_failures.fetch_add(1);
  g_last_errno.store(g_fault->system_errno);
  errno = g_fault->system_errno;
  return g_fault->sqlite_code;
}

sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<ShimFile*>(file)->real; }
const ShimFile* shim_of(sqlite3_file* file) { return reinterpret_cast<ShimFile*>(file); }

int shim_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int shim_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return real_of(f)->pMethods->xRead(real_of(f), buf, n, off);
}
int shim_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  if (int rc = injected(shim_of(f), VfsStep::Write)) return rc;
  return real_of(f)->pMethods->xWrite(real_of(f), buf, n, off);
}
int shim_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = injected(shim_of(f), VfsStep::Truncate)) return rc;
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int shim_sync(sqlite3_file* f, int flags) {
  if (int rc = injected(shim_of(f), VfsStep::Sync)) return rc;
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int shim_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int shim_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int shim_unlock(sqlite3_file* f, int level) {
  return real_of(f)->pMethods->xUnlock(real_of(f), level);
}
int shim_check_reserved_lock(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int shim_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int shim_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int shim_device_characteristics(sqlite3_file* f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
int shim_shm_map(sqlite3_file* f, int page, int page_size, int extend, void volatile** out) {
  if (int rc = injected(shim_of(f), VfsStep::ShmMap)) return rc;
  return real_of(f)->pMethods->xShmMap(real_of(f), page, page_size, extend, out);
}
int shim_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void shim_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int shim_shm_unmap(sqlite3_file* f, int delete_flag) {
  return real_of(f)->pMethods->xShmUnmap(real_of(f), delete_flag);
}
int shim_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), off, n, out);
}
int shim_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), off, p);
}

const sqlite3_io_methods kShimMethods = {
    3,
    shim_close,
    shim_read,
    shim_write,
    shim_truncate,
    shim_sync,
    shim_file_size,
    shim_lock,
    shim_unlock,
    shim_check_reserved_lock,
    shim_file_control,
    shim_sector_size,
    shim_device_characteristics,
    shim_shm_map,
    shim_shm_lock,
    shim_shm_barrier,
    shim_shm_unmap,
    shim_fetch,
    shim_unfetch,
};

int shim_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  auto* shim = reinterpret_cast<ShimFile*>(file);
  shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
  shim->name = name;
  const int rc = g_real->xOpen(g_real, name, shim->real, flags, out_flags);
  shim->base.pMethods = shim->real->pMethods != nullptr ? &kShimMethods : nullptr;
  return rc;
}

int shim_get_last_error(sqlite3_vfs*, int n, char* text) {
  if (const int injected_errno = g_last_errno.load()) return injected_errno;
  return g_real->xGetLastError(g_real, n, text);
}

}  // namespace

FailingVfs::FailingVfs() {
  if (g_installed) throw std::logic_error("one FailingVfs at a time");
  g_installed = true;
  sqlite3_initialize();
  sqlite3_vfs_unregister(&g_vfs);
  g_real = sqlite3_vfs_find(nullptr);
  g_vfs = *g_real;
  g_vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + g_real->szOsFile;
  g_vfs.zName = "quarnel-failing";
  g_vfs.pNext = nullptr;
  g_vfs.xOpen = shim_open;
  g_vfs.xGetLastError = shim_get_last_error;
  sqlite3_vfs_register(&g_vfs, 1);
}

FailingVfs::~FailingVfs() {
  disarm();
  sqlite3_vfs_register(g_real, 1);
  g_installed = false;
}

void FailingVfs::arm(VfsFault fault) {
  std::lock_guard lock(g_mutex);
  g_fault = std::move(fault);
  g_failures.store(0);
  g_last_errno.store(0);
}

void FailingVfs::disarm() {
  std::lock_guard lock(g_mutex);
  g_fault.reset();
  g_last_errno.store(0);
}

int FailingVfs::failures() const { return g_failures.load(); }

}  // namespace quarnel_core::test_support
