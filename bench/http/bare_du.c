/* The bare work of a disk-usage report, for comparison with the server's /proc/du: list the
 * data root, and for every directory holding a universe.db open that database as the server opens
 * a world to read it (the "unix-excl" file layer, which keeps the log's index in heap memory and
 * maps no "-shm"; read-write without create, then PRAGMA query_only=1; busy timeout 5000 ms), read
 * its body's length in one statement, close it. SQLite is configured as the server configures it
 * (no memory statistics, page-cache pages allocated one at a time). No world path is decoded and
 * nothing is sorted.
 *
 *   bare_du DATA_ROOT [ROUNDS]
 *
 * Prints the worlds read, the total of their body lengths and the best and median time of
 * ROUNDS (5) passes in milliseconds. Exits 1 on any SQLite error. */
#include <dirent.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

static int compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static const char kSql[] =
    "SELECT CASE WHEN typeof(body) = 'blob' THEN length(body) END FROM stage_meta WHERE id=1";

/* One pass; returns the worlds read, adds their lengths to *total. */
static long one_pass(const char* root, long long* total) {
  DIR* dir = opendir(root);
  if (!dir) {
    perror(root);
    exit(1);
  }
  long worlds = 0;
  char path[4096];
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] == '.') continue;
    snprintf(path, sizeof path, "%s/%s/universe.db", root, entry->d_name);
    struct stat st;
    if (stat(path, &st) != 0) continue;
    sqlite3* db = NULL;
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE, "unix-excl") !=
            SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA query_only=1", NULL, NULL, NULL) != SQLITE_OK) {
      fprintf(stderr, "open %s: %s\n", path, db ? sqlite3_errmsg(db) : "out of memory");
      exit(1);
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = NULL;
    if (sqlite3_prepare_v3(db, kSql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, NULL) != SQLITE_OK ||
        sqlite3_step(stmt) != SQLITE_ROW) {
      fprintf(stderr, "read %s: %s\n", path, sqlite3_errmsg(db));
      exit(1);
    }
    *total += sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
    ++worlds;
  }
  closedir(dir);
  return worlds;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: bare_du DATA_ROOT [ROUNDS]\n");
    return 2;
  }
  int rounds = argc > 2 ? atoi(argv[2]) : 5;
  if (rounds < 1) rounds = 1;
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3_config(SQLITE_CONFIG_PAGECACHE, NULL, 0, 0);
  double* times = calloc((size_t)rounds, sizeof *times);
  long worlds = 0;
  long long total = 0;
  for (int r = 0; r < rounds; ++r) {
    total = 0;
    double start = now_ms();
    worlds = one_pass(argv[1], &total);
    times[r] = now_ms() - start;
  }
  qsort(times, (size_t)rounds, sizeof *times, compare);
  printf("worlds %ld bytes %lld best_ms %.1f median_ms %.1f\n", worlds, total, times[0],
         times[rounds / 2]);
  free(times);
  return 0;
}
