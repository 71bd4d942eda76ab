#include "failing_vfs.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "sqlite.hpp"
#include "world_store.hpp"

namespace quarnel_core::test_support {
namespace {

namespace fs = std::filesystem;

// Our file object: the wrapped VFS's own file follows it in the same allocation.
struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real;
  const char* name;  // SQLite keeps it valid until xClose; null for temporary files
  bool tracked;      // under the power-loss model
  std::uint64_t inode;
  // SQLite syncs the directory of a new journal or log once, at the file's first sync.
  bool dir_sync_pending;
};

// A change of directory entries that a power cut undoes until the directory holding the entry is
// synced.
struct EntryChange {
  enum class Kind { Created, Renamed, Removed } kind = Kind::Created;
  fs::path path;    // created or removed; renamed: the old name
  fs::path to;      // renamed: the new name
  fs::path parent;  // the directory whose sync stores the change
  bool durable = false;
  // Removed: what was there, as a cut would leave it (files at their synced bytes).
  std::vector<std::pair<fs::path, std::optional<std::string>>> removed;  // no bytes: a directory
};

// Stay set once made: a connection opened through the shim keeps using it after the FailingVfs
// that registered it went. Each shim's pAppData is the VFS it wraps: the default one, and
// "unix-excl", which the world store asks for by name and which its shim shadows.
sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;
sqlite3_vfs g_excl_vfs;

sqlite3_vfs* wrapped(sqlite3_vfs* shim) { return static_cast<sqlite3_vfs*>(shim->pAppData); }
bool g_installed = false;
std::mutex g_mutex;

// Everything below is guarded by g_mutex.
std::optional<VfsFault> g_fault;
bool g_counting = false;
int g_calls = 0;
std::optional<NthFault> g_nth;
int g_cut_at = 0;  // 0: no cut planned
bool g_cut = false;
std::optional<fs::path> g_root;                 // the power-loss model's root, when it runs
std::map<std::uint64_t, std::string> g_synced;  // inode -> bytes at the last sync
std::vector<EntryChange> g_changes;             // in the order they were made

// Opens counted and failed for want of descriptors (`arm_nth_open`).
bool g_counting_opens = false;
int g_opens = 0;
int g_open_fails_at = 0;  // 0: none fails
bool g_open_fails_lasting = false;

std::atomic<int> g_failures{0};
std::atomic<int> g_last_errno{0};

fs::path normal(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(p, ec);
  if (ec) out = p.lexically_normal();
  if (!out.has_filename()) out = out.parent_path();
  return out;
}

bool under_root(const fs::path& p) {
  if (!g_root) return false;
  const std::string& root = g_root->native();
  const std::string& path = p.native();
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

bool is_shm(std::string_view name) { return name.ends_with("-shm"); }

std::optional<std::uint64_t> inode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The bytes a cut leaves in the file at `p`: its synced bytes when it is tracked, else its own.
std::string bytes_after_cut(const fs::path& p) {
  if (auto inode = inode_of(p)) {
    if (auto it = g_synced.find(*inode); it != g_synced.end()) return it->second;
  }
  return file_bytes(p);
}

bool is_within(const fs::path& path, const fs::path& dir) {
  const std::string& p = path.native();
  const std::string& d = dir.native();
  return p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/';
}

void mark_synced(const fs::path& dir) {
  for (std::size_t i = 0; i < g_changes.size(); ++i) {
    EntryChange& change = g_changes[i];
    if (change.parent != dir || change.durable) continue;
    change.durable = true;
    // A directory removed or moved for good settles every earlier change inside it.
    if (change.kind == EntryChange::Kind::Created) continue;
    for (std::size_t j = 0; j < i; ++j) {
      if (is_within(g_changes[j].path, change.path)) g_changes[j].durable = true;
    }
  }
}

void record_creation(const fs::path& path) {
  EntryChange change;
  change.path = path;
  change.parent = path.parent_path();
  g_changes.push_back(std::move(change));
}

void record_removal(const fs::path& path, bool durable) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  EntryChange change;
  change.kind = EntryChange::Kind::Removed;
  change.path = path;
  change.parent = path.parent_path();
  change.durable = durable;
  if (fs::is_directory(path, ec)) {
    change.removed.emplace_back(path, std::nullopt);
    for (const auto& entry : fs::recursive_directory_iterator(path, ec)) {
      if (entry.is_directory()) {
        change.removed.emplace_back(entry.path(), std::nullopt);
      } else {
        change.removed.emplace_back(entry.path(), bytes_after_cut(entry.path()));
      }
    }
  } else {
    change.removed.emplace_back(path, bytes_after_cut(path));
  }
  g_changes.push_back(std::move(change));
}

int error_code_for(VfsStep step, FaultKind kind) {
  switch (step) {
    case VfsStep::Write:
      return kind == FaultKind::IoError ? SQLITE_IOERR_WRITE : SQLITE_FULL;
    case VfsStep::Truncate:
      return SQLITE_IOERR_TRUNCATE;
    case VfsStep::Sync:
      return SQLITE_IOERR_FSYNC;
    case VfsStep::ShmMap:
      return SQLITE_IOERR_SHMSIZE;
  }
  return SQLITE_IOERR;
}

int errno_for(FaultKind kind) {
  switch (kind) {
    case FaultKind::DiskFull:
    case FaultKind::ShortWrite:
      return ENOSPC;
    case FaultKind::IoError:
      return EIO;
  }
  return EIO;
}

// Counts one storage call; the fault it meets, if any.
std::optional<FaultKind> counted_call() {
  if (!g_counting) return std::nullopt;
  ++g_calls;
  if (g_cut || (g_cut_at > 0 && g_calls >= g_cut_at)) {
    g_cut = true;
    return FaultKind::IoError;
  }
  if (!g_nth) return std::nullopt;
  if (g_calls == g_nth->n || (g_nth->lasting && g_calls > g_nth->n)) {
    g_failures.fetch_add(1);
    return g_nth->kind;
  }
  return std::nullopt;
}

// Counts one open of a file or directory; true when it is to fail for want of a descriptor.
bool counted_open_fails() {
  if (!g_counting_opens) return false;
  ++g_opens;
  if (g_open_fails_at == 0) return false;
  if (g_opens != g_open_fails_at && !(g_open_fails_lasting && g_opens > g_open_fails_at)) {
    return false;
  }
  g_failures.fetch_add(1);
  return true;
}

// The result code of a counted call that fails, else SQLITE_OK; a short write is left to the
// caller through `short_write`.
int counted_failure(VfsStep step, bool* short_write = nullptr) {
  std::lock_guard lock(g_mutex);
  const std::optional<FaultKind> kind = counted_call();
  if (!kind) return SQLITE_OK;
  if (*kind == FaultKind::ShortWrite && short_write != nullptr) {
    *short_write = true;
    g_last_errno.store(0);
    return SQLITE_FULL;
  }
  g_last_errno.store(errno_for(*kind));
  errno = errno_for(*kind);
  return error_code_for(step, *kind);
}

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
ShimFile* shim_of(sqlite3_file* file) { return reinterpret_cast<ShimFile*>(file); }

// The file's whole content as the wrapped VFS reads it.
std::string read_through(sqlite3_file* f) {
  sqlite3_int64 size = 0;
  if (real_of(f)->pMethods->xFileSize(real_of(f), &size) != SQLITE_OK) return {};
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (size > 0) {
    (void)real_of(f)->pMethods->xRead(real_of(f), bytes.data(), static_cast<int>(size), 0);
  }
  return bytes;
}

int shim_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int shim_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return real_of(f)->pMethods->xRead(real_of(f), buf, n, off);
}
int shim_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  if (int rc = injected(shim_of(f), VfsStep::Write)) return rc;
  bool short_write = false;
  if (int rc = counted_failure(VfsStep::Write, &short_write)) {
    if (short_write) (void)real_of(f)->pMethods->xWrite(real_of(f), buf, n / 2, off);
    return rc;
  }
  return real_of(f)->pMethods->xWrite(real_of(f), buf, n, off);
}
int shim_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = injected(shim_of(f), VfsStep::Truncate)) return rc;
  if (int rc = counted_failure(VfsStep::Truncate)) return rc;
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int shim_sync(sqlite3_file* f, int flags) {
  if (int rc = injected(shim_of(f), VfsStep::Sync)) return rc;
  if (int rc = counted_failure(VfsStep::Sync)) return rc;
  bool modelled = false;
  {
    std::lock_guard lock(g_mutex);
    modelled = g_counting || g_root.has_value();
  }
  // While calls are counted or power cuts modelled, no power is really lost: the sync need not
  // wait for the disk.
  const int rc = modelled ? SQLITE_OK : real_of(f)->pMethods->xSync(real_of(f), flags);
  ShimFile* shim = shim_of(f);
  if (rc == SQLITE_OK && shim->tracked) {
    std::string bytes = read_through(f);
    std::lock_guard lock(g_mutex);
    if (g_root && !g_cut) {
      g_synced[shim->inode] = std::move(bytes);
      if (shim->dir_sync_pending) mark_synced(normal(fs::path(shim->name).parent_path()));
      shim->dir_sync_pending = false;
    }
  }
  return rc;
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
  if (extend != 0) {
    if (int rc = counted_failure(VfsStep::ShmMap)) return rc;
  }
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

// Puts a file opened under the root into the power-loss model.
void track_opened(ShimFile* shim, const fs::path& path, bool existed, int flags) {
  const std::optional<std::uint64_t> inode = inode_of(path);
  if (!inode) return;
  shim->tracked = true;
  shim->inode = *inode;
  shim->dir_sync_pending =
      (flags & SQLITE_OPEN_CREATE) != 0 &&
      (flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL)) != 0;
  if (!existed) {
    g_synced[*inode] = std::string();
    record_creation(path);
  } else if (!g_synced.contains(*inode)) {
    g_synced[*inode] = file_bytes(path);
  }
}

int shim_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  auto* shim = reinterpret_cast<ShimFile*>(file);
  shim->base.pMethods = nullptr;
  shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
  shim->name = name;
  shim->tracked = false;
  shim->inode = 0;
  shim->dir_sync_pending = false;
  std::unique_lock lock(g_mutex);
  if (g_cut) return SQLITE_IOERR;
  const bool model = name != nullptr && !is_shm(name) && under_root(normal(name));
  const bool existed = model && inode_of(name).has_value();
  lock.unlock();
  sqlite3_vfs* real = wrapped(vfs);
  const int rc = real->xOpen(real, name, shim->real, flags, out_flags);
  shim->base.pMethods = shim->real->pMethods != nullptr ? &kShimMethods : nullptr;
  if (rc == SQLITE_OK && model) {
    lock.lock();
    if (g_root) track_opened(shim, normal(name), existed, flags);
  }
  return rc;
}

// The open system call of SQLite's unix layer: counted, and failed as without a free descriptor,
// so that the layer goes its own way after the failure (it tries a failed read-write open again
// read-only, and its clean-up may change errno before SQLite asks for the system error).
int counting_open(const char* path, int flags, int mode) {
  {
    std::lock_guard lock(g_mutex);
    if (counted_open_fails()) {
      errno = EMFILE;
      return -1;
    }
  }
  return ::open(path, flags, static_cast<mode_t>(mode));
}

int shim_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  {
    std::lock_guard lock(g_mutex);
    if (g_cut) return SQLITE_IOERR_DELETE;
    if (g_root && !is_shm(name) && under_root(normal(name))) {
      const fs::path path = normal(name);
      record_removal(path, /*durable=*/false);
      if (sync_dir != 0) mark_synced(path.parent_path());
    }
  }
  return wrapped(vfs)->xDelete(wrapped(vfs), name, sync_dir);
}

int shim_get_last_error(sqlite3_vfs* vfs, int n, char* text) {
  if (const int injected_errno = g_last_errno.load()) return injected_errno;
  return wrapped(vfs)->xGetLastError(wrapped(vfs), n, text);
}

// `shim` becomes a copy of `real` whose files go through the shim.
void wrap(sqlite3_vfs& shim, sqlite3_vfs* real, const char* name) {
  shim = *real;
  shim.szOsFile = static_cast<int>(sizeof(ShimFile)) + real->szOsFile;
  shim.zName = name;
  shim.pNext = nullptr;
  shim.pAppData = real;
  shim.xOpen = shim_open;
  shim.xDelete = shim_delete;
  shim.xGetLastError = shim_get_last_error;
}

// The world store's directory changes: counted and failed like the file calls, and kept in the
// power-loss model.
class StoreDirectories final : public detail::DirectoryObserver {
 private:
  // Whether the step opens a descriptor: a listing or a sync opens the directory, and removing a
  // directory with its contents opens each directory in it (an empty one goes without).
  static bool opens_descriptor(detail::DirectoryChange change, const fs::path& path) {
    switch (change) {
      case detail::DirectoryChange::List:
      case detail::DirectoryChange::Sync:
        return true;
      case detail::DirectoryChange::Remove: {
        std::error_code ec;
        return fs::is_directory(path, ec) && !fs::is_empty(path, ec);
      }
      case detail::DirectoryChange::Create:
      case detail::DirectoryChange::Rename:
        return false;
    }
    return false;
  }

 public:
  std::error_code before(detail::DirectoryChange change, const fs::path& path,
                         const fs::path& /*to*/) override {
    std::lock_guard lock(g_mutex);
    if (opens_descriptor(change, path) && counted_open_fails()) {
      return std::make_error_code(std::errc::too_many_files_open);
    }
    // Reading a directory's entries changes nothing.
    if (change == detail::DirectoryChange::List) return {};
    const std::optional<FaultKind> fault = counted_call();
    // A full disk still lets files go. After a cut the change is made and undone at the restore,
    // so that the store's retries end at once.
    if (fault && !g_cut &&
        (*fault == FaultKind::IoError || change != detail::DirectoryChange::Remove)) {
      return {errno_for(*fault), std::generic_category()};
    }
    if (!g_root) return {};
    const fs::path p = normal(path);
    if (!under_root(p)) return {};
    if (change == detail::DirectoryChange::Create) {
      std::vector<fs::path> missing;
      for (fs::path dir = p; under_root(dir) && !fs::exists(dir); dir = dir.parent_path()) {
        missing.push_back(dir);
      }
      for (std::size_t i = missing.size(); i-- > 0;) record_creation(missing[i]);
    } else if (change == detail::DirectoryChange::Remove) {
      record_removal(p, /*durable=*/false);
    }
    return {};
  }

  void after(detail::DirectoryChange change, const fs::path& path, const fs::path& to) override {
    std::lock_guard lock(g_mutex);
    if (!g_root) return;
    if (change == detail::DirectoryChange::Sync) {
      if (!g_cut) mark_synced(normal(path));
    } else if (change == detail::DirectoryChange::Rename) {
      EntryChange renamed;
      renamed.kind = EntryChange::Kind::Renamed;
      renamed.path = normal(path);
      renamed.to = normal(to);
      renamed.parent = renamed.to.parent_path();
      g_changes.push_back(std::move(renamed));
    }
  }
};

StoreDirectories g_directories;

void undo(const EntryChange& change) {
  std::error_code ec;
  switch (change.kind) {
    case EntryChange::Kind::Created:
      fs::remove_all(change.path, ec);
      break;
    case EntryChange::Kind::Renamed:
      if (fs::exists(change.to, ec)) {
        fs::create_directories(change.path.parent_path(), ec);
        fs::rename(change.to, change.path, ec);
      }
      break;
    case EntryChange::Kind::Removed:
      for (const auto& [path, bytes] : change.removed) {
        if (!bytes) {
          fs::create_directories(path, ec);
        } else {
          fs::create_directories(path.parent_path(), ec);
          write_bytes(path, *bytes);
        }
      }
      break;
  }
}

}  // namespace

const char* fault_kind_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::DiskFull:
      return "disk full";
    case FaultKind::IoError:
      return "I/O error";
    case FaultKind::ShortWrite:
      return "short write";
  }
  return "?";
}

FailingVfs::FailingVfs() {
  if (g_installed) throw std::logic_error("one FailingVfs at a time");
  g_installed = true;
  // The shims go in front of the file layer the engine installs.
  prepare_sqlite();
  sqlite3_vfs_unregister(&g_vfs);
  sqlite3_vfs_unregister(&g_excl_vfs);
  g_real = sqlite3_vfs_find(nullptr);
  sqlite3_vfs* real_excl = sqlite3_vfs_find("unix-excl");
  if (real_excl == nullptr) throw std::logic_error("SQLite has no unix-excl VFS");
  wrap(g_vfs, g_real, "quarnel-failing");
  wrap(g_excl_vfs, real_excl, "unix-excl");
  sqlite3_vfs_register(&g_vfs, 1);
  // Second in the list, ahead of the real one, so that a search by its name finds the shim.
  sqlite3_vfs_register(&g_excl_vfs, 0);
  detail::set_directory_observer(&g_directories);
  detail::set_open_call(&counting_open);
}

FailingVfs::~FailingVfs() {
  detail::set_open_call(nullptr);
  detail::set_directory_observer(nullptr);
  disarm();
  {
    std::lock_guard lock(g_mutex);
    g_root.reset();
    g_synced.clear();
    g_changes.clear();
  }
  sqlite3_vfs_unregister(&g_excl_vfs);
  sqlite3_vfs_register(g_real, 1);
  g_installed = false;
}

void FailingVfs::arm(VfsFault fault) {
  std::lock_guard lock(g_mutex);
  g_fault = std::move(fault);
  g_failures.store(0);
  g_last_errno.store(0);
}

void FailingVfs::arm_nth(NthFault fault) {
  std::lock_guard lock(g_mutex);
  g_counting = true;
  g_calls = 0;
  g_nth = fault;
  g_failures.store(0);
  g_last_errno.store(0);
}

void FailingVfs::arm_nth_open(int n, bool lasting) {
  std::lock_guard lock(g_mutex);
  g_counting_opens = true;
  g_opens = 0;
  g_open_fails_at = n;
  g_open_fails_lasting = lasting;
  g_failures.store(0);
  g_last_errno.store(0);
}

int FailingVfs::opens() const {
  std::lock_guard lock(g_mutex);
  return g_opens;
}

void FailingVfs::count_calls() {
  std::lock_guard lock(g_mutex);
  g_counting = true;
  g_calls = 0;
  g_nth.reset();
}

void FailingVfs::disarm() {
  std::lock_guard lock(g_mutex);
  g_fault.reset();
  g_nth.reset();
  g_counting = false;
  g_counting_opens = false;
  g_open_fails_at = 0;
  g_cut_at = 0;
  g_cut = false;
  g_last_errno.store(0);
}

int FailingVfs::failures() const { return g_failures.load(); }

int FailingVfs::calls() const {
  std::lock_guard lock(g_mutex);
  return g_calls;
}

void FailingVfs::track_power_loss(const fs::path& root) {
  std::lock_guard lock(g_mutex);
  g_root = normal(root);
  g_synced.clear();
  g_changes.clear();
  g_cut = false;
  g_cut_at = 0;
}

void FailingVfs::cut_power_at(int n) {
  std::lock_guard lock(g_mutex);
  g_counting = true;
  g_calls = 0;
  g_cut_at = n;
}

bool FailingVfs::power_is_cut() const {
  std::lock_guard lock(g_mutex);
  return g_cut;
}

void FailingVfs::restore_after_power_loss() {
  std::lock_guard lock(g_mutex);
  if (g_root) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(*g_root, ec)) {
      if (entry.is_regular_file() && !is_shm(entry.path().native())) files.push_back(entry.path());
    }
    for (const fs::path& file : files) {
      const std::optional<std::uint64_t> inode = inode_of(file);
      if (!inode) continue;
      if (auto it = g_synced.find(*inode); it != g_synced.end()) write_bytes(file, it->second);
    }
    for (std::size_t i = g_changes.size(); i-- > 0;) {
      if (!g_changes[i].durable) undo(g_changes[i]);
    }
  }
  g_root.reset();
  g_synced.clear();
  g_changes.clear();
  g_cut = false;
  g_cut_at = 0;
  g_counting = false;
  g_last_errno.store(0);
}

}  // namespace quarnel_core::test_support
