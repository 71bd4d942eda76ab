/* The bare commit rate the PUT benchmark is measured against: N threads, each with its own
 * database file and one connection kept open (WAL, synchronous=FULL), each committing one
 * 1 KiB row per transaction for a fixed time. Prints total commits per second. */
#include <pthread.h>
#include <sqlite3.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Set from argv before the workers start and only read by them; main sets g_stop once after the
   pause to end every loop. */
static const char* g_dir;
static double g_seconds;
static atomic_int g_stop;

/* Written only by its own thread until main joins it and reads commits and failed. */
struct worker {
  int index;
  long commits;
  int failed;
};

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void* run_worker(void* arg) {
  struct worker* w = arg;
  char path[4096];
  /* One file per thread under DIR, so writers never share a database or its lock; an existing file
     is reused and its table kept. */
  snprintf(path, sizeof path, "%s/bare-%d.db", g_dir, w->index);
  sqlite3* db = NULL;
  if (sqlite3_open(path, &db) != SQLITE_OK ||
      sqlite3_exec(db,
                   "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;"
                   "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, body BLOB);",
                   NULL, NULL, NULL) != SQLITE_OK) {
    /* A failed open or setup ends this thread with no commits and marks it failed; main still
       joins it. */
    w->failed = 1;
    sqlite3_close(db);
    return NULL;
  }
  sqlite3_stmt* insert = NULL;
  sqlite3_prepare_v2(db, "INSERT INTO t(body) VALUES(?1)", -1, &insert, NULL);
  char body[1024];
  memset(body, 'x', sizeof body);
  /* Each pass is one transaction holding one 1024-byte row, so commits counts committed
     transactions. */
  while (!g_stop) {
    sqlite3_exec(db, "BEGIN", NULL, NULL, NULL);
    sqlite3_bind_blob(insert, 1, body, sizeof body, SQLITE_STATIC);
    int rc = sqlite3_step(insert);
    sqlite3_reset(insert);
    /* A failed insert or COMMIT stops this worker only; the others keep going until the time is
       up. */
    if (rc != SQLITE_DONE || sqlite3_exec(db, "COMMIT", NULL, NULL, NULL) != SQLITE_OK) {
      w->failed = 1;
      break;
    }
    w->commits++;
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s DIR THREADS SECONDS\n", argv[0]);
    return 2;
  }
  g_dir = argv[1];
  int threads = atoi(argv[2]);
  g_seconds = atof(argv[3]);
  if (threads < 1 || threads > 1024 || g_seconds <= 0) return 2;
  struct worker* workers = calloc((size_t)threads, sizeof *workers);
  pthread_t* ids = calloc((size_t)threads, sizeof *ids);
  /* Timed from before the threads are created, so opening the databases counts in elapsed: 5000
     commits over 10.02 s print rate=499.0. */
  double start = now_seconds();
  for (int i = 0; i < threads; ++i) {
    workers[i].index = i;
    pthread_create(&ids[i], NULL, run_worker, &workers[i]);
  }
  struct timespec pause = {(time_t)g_seconds, (long)((g_seconds - (time_t)g_seconds) * 1e9)};
  nanosleep(&pause, NULL);
  g_stop = 1;
  long total = 0;
  int failed = 0;
  for (int i = 0; i < threads; ++i) {
    pthread_join(ids[i], NULL);
    total += workers[i].commits;
    failed |= workers[i].failed;
  }
  double elapsed = now_seconds() - start;
  printf("commits=%ld seconds=%.2f rate=%.1f\n", total, elapsed, (double)total / elapsed);
  free(workers);
  free(ids);
  /* Exits 1 if any worker failed, although the commits it made are still counted in the printed
     total. */
  return failed ? 1 : 0;
}
