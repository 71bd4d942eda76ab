/* The bare same-work baseline of GETs of many small worlds drawn at random: a world's read
 * transaction against SQLite directly, with a given number of connections kept open between
 * reads, and nothing more.
 *
 * Each read: take the world's kept connection, or open one (no mutex, busy timeout 1000 ms,
 * cache_size -200, as the server's readers); BEGIN; the chain head's HMAC; content type and body;
 * the stored headers; COMMIT. With KEPT 0 the connection is closed after its read. Otherwise it is
 * kept, and once KEPT connections are kept a new one takes the place of the oldest kept
 * (first in, first out, which for uniformly random worlds keeps KEPT/WORLDS of the reads hits).
 *
 *   bare_many_reads DIR THREADS SECONDS KEPT MODE
 *     DIR    a data root: every DIR/<world>/universe.db is one world (hidden entries skipped)
 *     MODE   "ro":   SQLite's default unix VFS, opened read-only
 *            "excl": the "unix-excl" VFS (log index in heap memory), opened read-write without
 *                    create, then PRAGMA query_only=1
 *
 * Every world is first read once in turn (as the server's read-every-world pass), which also
 * fills the kept connections; then THREADS threads read worlds drawn at random for SECONDS. Prints:
 * worlds, kept, mode, reads, rate (reads/s), p50_us, p99_us (per read), cpu_us (processor time,
 * user and system, per read: what a loaded machine disturbs least), hit_pct, rss_kib (after the
 * fill) and rss_end_kib. Exits 1 on any failed read. */
#include <dirent.h>
#include <pthread.h>
#include <sqlite3.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#define MAX_SAMPLES (1 << 20)

struct kept {
  pthread_mutex_t mutex;
  int world; /* -1: empty */
  sqlite3* db;
};

static char** paths;
static int worlds;
static int kept_max;
static int excl;
static struct kept* kept;    /* kept_max entries, filled in turn */
static _Atomic int* kept_at; /* per world: index into kept, or -1 */
static atomic_uint_fast64_t kept_cursor;
static atomic_int stop_flag;
static atomic_uint_fast64_t hits;

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static long rss_kib(void) {
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  long kib = 0;
  while (f != NULL && fgets(line, sizeof line, f) != NULL) {
    if (strncmp(line, "VmRSS:", 6) == 0) kib = strtol(line + 6, NULL, 10);
  }
  if (f != NULL) fclose(f);
  return kib;
}

static double cpu_s(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)u.ru_utime.tv_sec + (double)u.ru_utime.tv_usec / 1e6 + (double)u.ru_stime.tv_sec +
         (double)u.ru_stime.tv_usec / 1e6;
}

static int list_worlds(const char* root) {
  DIR* dir = opendir(root);
  if (dir == NULL) return -1;
  int cap = 1024;
  paths = malloc(sizeof(char*) * cap);
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] == '.') continue;
    size_t n = strlen(root) + strlen(entry->d_name) + 16;
    char* path = malloc(n);
    snprintf(path, n, "%s/%s/universe.db", root, entry->d_name);
    struct stat st;
    if (stat(path, &st) != 0) {
      free(path);
      continue;
    }
    if (worlds == cap) paths = realloc(paths, sizeof(char*) * (cap *= 2));
    paths[worlds++] = path;
  }
  closedir(dir);
  return worlds;
}

static sqlite3* open_reader(const char* path) {
  sqlite3* db = NULL;
  int flags = (excl ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX |
              SQLITE_OPEN_EXRESCODE;
  if (sqlite3_open_v2(path, &db, flags, excl ? "unix-excl" : NULL) != SQLITE_OK) {
    fprintf(stderr, "open %s: %s\n", path, db ? sqlite3_errmsg(db) : "out of memory");
    exit(1);
  }
  sqlite3_busy_timeout(db, 1000);
  const char* setup =
      excl ? "PRAGMA cache_size=-200; PRAGMA query_only=1" : "PRAGMA cache_size=-200";
  if (sqlite3_exec(db, setup, NULL, NULL, NULL) != SQLITE_OK) {
    fprintf(stderr, "setup %s: %s\n", path, sqlite3_errmsg(db));
    exit(1);
  }
  return db;
}

static void must(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
    fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    exit(1);
  }
}

static void step_all(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = NULL;
  must(sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, NULL), db, sql);
  int rc;
  size_t bytes = 0;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) bytes += sqlite3_column_bytes(stmt, i);
  }
  must(rc, db, sql);
  sqlite3_finalize(stmt);
  if (bytes == (size_t)-1) abort();
}

/* The server's snapshot read, statements prepared per read (its cached statements are kept with
 * the connection; the prepare of a five-statement read is a small part of an open). */
static void read_world(sqlite3* db) {
  must(sqlite3_exec(db, "BEGIN DEFERRED", NULL, NULL, NULL), db, "begin");
  step_all(db, "SELECT hmac FROM events ORDER BY id DESC LIMIT 1");
  step_all(db, "SELECT content_type, body FROM stage_meta WHERE id=1");
  step_all(db, "SELECT name, value FROM meta_headers ORDER BY name");
  must(sqlite3_exec(db, "COMMIT", NULL, NULL, NULL), db, "commit");
}

static void read_once(int world) {
  if (kept_max == 0) {
    sqlite3* db = open_reader(paths[world]);
    read_world(db);
    sqlite3_close(db);
    return;
  }
  int at = atomic_load(&kept_at[world]);
  if (at >= 0) {
    struct kept* k = &kept[at];
    pthread_mutex_lock(&k->mutex);
    if (k->world == world) {
      read_world(k->db);
      pthread_mutex_unlock(&k->mutex);
      atomic_fetch_add(&hits, 1);
      return;
    }
    pthread_mutex_unlock(&k->mutex);
  }
  sqlite3* db = open_reader(paths[world]);
  read_world(db);
  int place = (int)(atomic_fetch_add(&kept_cursor, 1) % (uint64_t)kept_max);
  struct kept* k = &kept[place];
  pthread_mutex_lock(&k->mutex);
  sqlite3* old = k->db;
  if (k->world >= 0) atomic_store(&kept_at[k->world], -1);
  k->world = world;
  k->db = db;
  atomic_store(&kept_at[world], place);
  if (old != NULL) sqlite3_close(old);
  pthread_mutex_unlock(&k->mutex);
}

struct thread_result {
  uint64_t reads;
  unsigned seed;
  uint32_t* samples; /* microseconds */
  int n_samples;
};

static void* reader(void* arg) {
  struct thread_result* r = arg;
  while (!atomic_load(&stop_flag)) {
    int world = (int)(rand_r(&r->seed) % (unsigned)worlds);
    double start = now_s();
    read_once(world);
    double us = (now_s() - start) * 1e6;
    if (r->n_samples < MAX_SAMPLES) r->samples[r->n_samples++] = (uint32_t)us;
    r->reads++;
  }
  return NULL;
}

static int by_value(const void* a, const void* b) {
  uint32_t x = *(const uint32_t*)a, y = *(const uint32_t*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s DIR THREADS SECONDS KEPT ro|excl\n", argv[0]);
    return 2;
  }
  int threads = atoi(argv[2]);
  double seconds = atof(argv[3]);
  kept_max = atoi(argv[4]);
  excl = strcmp(argv[5], "excl") == 0;
  /* As the server: page-cache pages allocated one at a time, no memory statistics. */
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3_config(SQLITE_CONFIG_PAGECACHE, NULL, 0, 0);
  if (list_worlds(argv[1]) <= 0) {
    fprintf(stderr, "no worlds under %s\n", argv[1]);
    return 1;
  }
  kept_at = malloc(sizeof(*kept_at) * worlds);
  for (int i = 0; i < worlds; ++i) atomic_init(&kept_at[i], -1);
  if (kept_max > 0) {
    kept = calloc((size_t)kept_max, sizeof(*kept));
    for (int i = 0; i < kept_max; ++i) {
      pthread_mutex_init(&kept[i].mutex, NULL);
      kept[i].world = -1;
    }
  }
  /* Every variant reads every world once first: the files an open and a close leave or remove
   * are then the same for all of them when the random reads begin. */
  double fill_start = now_s();
  for (int i = 0; i < worlds; ++i) read_once(i);
  fprintf(stderr, "filled in %.1f s\n", now_s() - fill_start);
  long rss_fill = rss_kib();
  atomic_store(&hits, 0);

  pthread_t* ids = calloc((size_t)threads, sizeof(pthread_t));
  struct thread_result* results = calloc((size_t)threads, sizeof(*results));
  double start = now_s();
  double cpu_start = cpu_s();
  for (int i = 0; i < threads; ++i) {
    results[i].seed = (unsigned)(i * 7919 + 17);
    results[i].samples = malloc(sizeof(uint32_t) * MAX_SAMPLES);
    pthread_create(&ids[i], NULL, reader, &results[i]);
  }
  struct timespec pause = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
  nanosleep(&pause, NULL);
  atomic_store(&stop_flag, 1);
  uint64_t reads = 0;
  int n = 0;
  for (int i = 0; i < threads; ++i) {
    pthread_join(ids[i], NULL);
    reads += results[i].reads;
    n += results[i].n_samples;
  }
  double elapsed = now_s() - start;
  double cpu = cpu_s() - cpu_start;
  uint32_t* all = malloc(sizeof(uint32_t) * (size_t)(n > 0 ? n : 1));
  int at = 0;
  for (int i = 0; i < threads; ++i) {
    memcpy(all + at, results[i].samples, sizeof(uint32_t) * (size_t)results[i].n_samples);
    at += results[i].n_samples;
  }
  qsort(all, (size_t)n, sizeof(uint32_t), by_value);
  printf(
      "worlds=%d kept=%d mode=%s reads=%llu rate=%.0f p50_us=%u p99_us=%u cpu_us=%.0f hit_pct=%.1f "
      "rss_kib=%ld rss_end_kib=%ld\n",
      worlds, kept_max, excl ? "excl" : "ro", (unsigned long long)reads, (double)reads / elapsed,
      n ? all[n / 2] : 0, n ? all[(size_t)n * 99 / 100] : 0,
      reads ? cpu * 1e6 / (double)reads : 0.0,
      reads ? 100.0 * (double)atomic_load(&hits) / (double)reads : 0.0, rss_fill, rss_kib());
  for (int i = 0; i < kept_max; ++i) {
    if (kept[i].db != NULL) sqlite3_close(kept[i].db);
  }
  return 0;
}
