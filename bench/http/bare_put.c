/* The bare same-work baseline of a persisted PUT: what a write must do to a world's database and
 * nothing more, against SQLite and OpenSSL directly, on connections kept open.
 *
 * Each write: BEGIN; walk the world's whole chain (events by id merged with their recorded
 * headers, one HMAC-SHA-256 of the framed event and one SHA-256 of its content type and headers
 * per event, each compared with the stored value, and each event's previous link); replace the
 * body, content type and stored headers; append the event "put" after the chain's head; COMMIT
 * (WAL, synchronous=FULL). The databases have the server's schema and directory layout, so a
 * server started on them verifies what this program wrote.
 *
 *   bare_put seed DIR WORLDS EVENTS KEY       create worlds home/bench/w1..N with EVENTS puts each
 *   bare_put run DIR WORLDS SECONDS KEY MODE  MODE "own": thread i writes world i; "random": each
 *                                             write draws its world, writes wait on its lock
 *
 * `run` prints: writes, seconds, rate, p50_us, p99_us (per write, lock wait included) and
 * mean_history (events in the chain walked, averaged over the run's writes). */
#define OPENSSL_SUPPRESS_DEPRECATED
#include <errno.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <sqlite3.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#define BODY_BYTES 1024
#define HEX_BYTES 64

static const char* const kContentType = "application/octet-stream";

/* Creates the tables only when absent, so seeding an existing directory keeps its rows; stage_meta
   holds a single row (id fixed at 1) that every put updates in place. */
static const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS stage_meta ("
    "id INTEGER PRIMARY KEY CHECK(id=1), "
    "body BLOB DEFAULT x'', "
    "content_type TEXT DEFAULT 'application/octet-stream');"
    "INSERT OR IGNORE INTO stage_meta(id, body) VALUES(1, x'');"
    "CREATE TABLE IF NOT EXISTS meta_headers ("
    "name TEXT NOT NULL, "
    "value TEXT NOT NULL, "
    "PRIMARY KEY(name));"
    "CREATE TABLE IF NOT EXISTS events ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "timestamp TEXT NOT NULL, "
    "event_type TEXT NOT NULL, "
    "target TEXT DEFAULT '', "
    "body_sha256 TEXT DEFAULT '', "
    "size INTEGER DEFAULT 0, "
    "content_type TEXT DEFAULT '', "
    "meta_sha256 TEXT DEFAULT '', "
    "hmac TEXT NOT NULL, "
    "prev_hmac TEXT DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS event_headers ("
    "event_id INTEGER NOT NULL, "
    "name TEXT NOT NULL, "
    "value TEXT NOT NULL);";

/* Ascending ids give the chain order: each event's prev_hmac must equal the hmac of the row before
   it. */
static const char* const kEventsQuery =
    "SELECT id, event_type, target, body_sha256, size, content_type, meta_sha256, hmac, prev_hmac "
    "FROM events ORDER BY id ASC";
/* Sorted by event_id so it can be merged with the events in one pass, and by name then value so
   each event's headers reach the digest in a fixed order; rows whose event_id is not an integer
   are left out. */
static const char* const kHeadersQuery =
    "SELECT event_id, name, value FROM event_headers WHERE typeof(event_id) = 'integer' "
    "ORDER BY event_id ASC, name ASC, value ASC";
/* The timestamp comes from SQLite and is no part of the HMAC, so none of the eight parameters
   binds it. */
static const char* const kInsertEvent =
    "INSERT INTO events(timestamp, event_type, target, body_sha256, size, content_type, "
    "meta_sha256, hmac, prev_hmac) VALUES(datetime('now'), ?, ?, ?, ?, ?, ?, ?, ?)";
static const char* const kUpdateBody =
    "UPDATE stage_meta SET body = ?, content_type = ? WHERE id=1";
static const char* const kClearHeaders = "DELETE FROM meta_headers";

/* Prints what failed and, when a connection is given, its last SQLite error, then exits with
   status 1; every failure goes through here, so no write is ever retried. */
static void die(const char* what, sqlite3* db) {
  fprintf(stderr, "bare_put: %s%s%s\n", what, db ? ": " : "", db ? sqlite3_errmsg(db) : "");
  exit(1);
}

/* HMAC-SHA-256 keyed once: the states after the padded key are copied for each message. */
struct hmac_key {
  /* Hash states after the padded key has been absorbed; hmac copies them and never changes them,
     so one key serves any number of messages. */
  SHA256_CTX inner;
  SHA256_CTX outer;
};

/* A key longer than 64 bytes is first hashed to 32; the block is zero-padded to 64 and XORed with
   0x36 for the inner state and 0x5c for the outer one. The key is read up to its first NUL. */
static void hmac_init(struct hmac_key* k, const char* key) {
  unsigned char block[64] = {0};
  size_t len = strlen(key);
  if (len > sizeof block) {
    SHA256((const unsigned char*)key, len, block);
  } else {
    memcpy(block, key, len);
  }
  unsigned char ipad[64], opad[64];
  for (int i = 0; i < 64; ++i) {
    ipad[i] = block[i] ^ 0x36;
    opad[i] = block[i] ^ 0x5c;
  }
  SHA256_Init(&k->inner);
  SHA256_Update(&k->inner, ipad, sizeof ipad);
  SHA256_Init(&k->outer);
  SHA256_Update(&k->outer, opad, sizeof opad);
}

/* Hashes the message under a copy of the inner state into out, then hashes those 32 bytes under a
   copy of the outer state into the same out. */
static void hmac(const struct hmac_key* k, const char* msg, size_t len,
                 unsigned char out[SHA256_DIGEST_LENGTH]) {
  SHA256_CTX ctx = k->inner;
  SHA256_Update(&ctx, msg, len);
  SHA256_Final(out, &ctx);
  ctx = k->outer;
  SHA256_Update(&ctx, out, SHA256_DIGEST_LENGTH);
  SHA256_Final(out, &ctx);
}

/* Writes two lowercase digits per byte, high nibble first, then a NUL, so out needs 2n+1 bytes;
   0xa5 becomes "a5". */
static void to_hex(const unsigned char* bytes, size_t n, char* out) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  out[2 * n] = '\0';
}

/* label, 0x00, decimal length of the value, 0x00; the value and its 0x00 follow (FIELD). */
static char* put_field(char* out, const char* label, size_t label_len, size_t n) {
  memcpy(out, label, label_len);
  out += label_len;
  *out++ = '\0';
  char digits[24];
  int d = 0;
  /* Digits come out least significant first and are copied back reversed; n = 0 still yields "0"
     because the loop body runs once. Label "size" with n = 4 gives "size", 0x00, "4", 0x00. */
  do {
    digits[d++] = (char)('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (d > 0) *out++ = digits[--d];
  *out++ = '\0';
  return out;
}

/* Pointers into caller buffers or SQLite rows; each string carries its length and needs no
   terminator, since framing copies exactly that many bytes. */
struct event_fields {
  const char* prev;
  size_t prev_len;
  const char* type;
  size_t type_len;
  const char* target;
  size_t target_len;
  const char* body_sha;
  size_t body_sha_len;
  long long size;
  const char* content_type;
  size_t content_type_len;
  const char* meta_sha;
  size_t meta_sha_len;
};

/* Frames one field and moves out past it: FIELD(p, "type", "put", 3) writes "type\0" "3\0"
   "put\0". label must be a string literal, because its size is taken with sizeof. */
#define FIELD(out, label, value, n)                                                     \
  (out = put_field(out, label, sizeof label - 1, n), memcpy(out, value, n), out += (n), \
   *out++ = '\0')

static void event_hmac(const struct hmac_key* k, const struct event_fields* e,
                       unsigned char out[SHA256_DIGEST_LENGTH]) {
  char size[24];
  /* The size is framed as decimal text like the other values, so 1024 becomes the four bytes
     "1024" with length 4. */
  int n = snprintf(size, sizeof size, "%lld", e->size);
  size_t values = e->prev_len + e->type_len + e->target_len + e->body_sha_len + (size_t)n +
                  e->content_type_len + e->meta_sha_len;
  /* With at most 1024 value bytes, each of the seven fields adds its label, three NULs and a
     length of at most four digits, under 40 bytes even for "content-type", so the message fits the
     buffer below. */
  if (values > 1024) die("event longer than this program frames", NULL);
  char message[1024 + 7 * 40];
  char* p = message;
  FIELD(p, "prev", e->prev, e->prev_len);
  FIELD(p, "type", e->type, e->type_len);
  FIELD(p, "target", e->target, e->target_len);
  FIELD(p, "body-sha256", e->body_sha, e->body_sha_len);
  FIELD(p, "size", size, (size_t)n);
  FIELD(p, "content-type", e->content_type, e->content_type_len);
  FIELD(p, "meta-sha256", e->meta_sha, e->meta_sha_len);
  /* The field order and labels here are what every stored hmac is checked against in walk_chain;
     changing either makes every existing chain fail its check. */
  hmac(k, message, (size_t)(p - message), out);
}

/* One world: its name, its connection kept open and its statements prepared once. */
struct world {
  /* The target of each appended event; the directory holds the same text with '/' written as %2F. */
  char name[64];
  sqlite3* db;
  sqlite3_stmt* begin;
  sqlite3_stmt* commit;
  sqlite3_stmt* events;
  sqlite3_stmt* headers;
  sqlite3_stmt* insert;
  sqlite3_stmt* update;
  sqlite3_stmt* clear;
  /* Taken only in random mode, where any worker may pick this world. */
  pthread_mutex_t lock;
  long long history; /* events in the chain */
};

/* Prepared as persistent because each statement is reset and reused on every write for as long as
   the world stays open; any preparation error ends the program. */
static sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = NULL;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, NULL) != SQLITE_OK) {
    die(sql, db);
  }
  return stmt;
}

static void open_world(struct world* w, const char* dir, int index, int create) {
  snprintf(w->name, sizeof w->name, "home/bench/w%d", index);
  char path[4096];
  /* Index 1 gives the name "home/bench/w1" and the directory DIR/home%2Fbench%2Fw1. */
  snprintf(path, sizeof path, "%s/home%%2Fbench%%2Fw%d", dir, index);
  /* Only seeding creates the directory, and an existing one is accepted, so seed can be run again
     over the same DIR. */
  if (create && mkdir(path, 0755) != 0 && errno != EEXIST) die("mkdir", NULL);
  strncat(path, "/universe.db", sizeof path - strlen(path) - 1);
  /* A connection is used by one thread at a time: no per-call mutex. */
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path, &w->db, flags, NULL) != SQLITE_OK) die(path, w->db);
  /* Waits up to 5000 ms on a locked database before a statement reports busy, which then ends the
     program through die. */
  sqlite3_busy_timeout(w->db, 5000);
  if (sqlite3_exec(w->db, "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;", NULL, NULL, NULL) !=
      SQLITE_OK) {
    die("pragmas", w->db);
  }
  /* The schema is applied only when creating, so run needs databases that seed has made. */
  if (create && sqlite3_exec(w->db, kSchema, NULL, NULL, NULL) != SQLITE_OK) die("schema", w->db);
  w->begin = prepare(w->db, "BEGIN");
  w->commit = prepare(w->db, "COMMIT");
  w->events = prepare(w->db, kEventsQuery);
  w->headers = prepare(w->db, kHeadersQuery);
  w->insert = prepare(w->db, kInsertEvent);
  w->update = prepare(w->db, kUpdateBody);
  w->clear = prepare(w->db, kClearHeaders);
  pthread_mutex_init(&w->lock, NULL);
}

static void close_world(struct world* w) {
  sqlite3_stmt* all[] = {w->begin,  w->commit, w->events, w->headers,
                         w->insert, w->update, w->clear};
  for (size_t i = 0; i < sizeof all / sizeof *all; ++i) sqlite3_finalize(all[i]);
  /* Closing fails while a statement is unfinalized, so all seven are finalized first. */
  if (sqlite3_close(w->db) != SQLITE_OK) die("close", w->db);
  pthread_mutex_destroy(&w->lock);
}

/* Resets before checking so the statement can be stepped again; only statements that return no
   rows are run through here. */
static void run_statement(struct world* w, sqlite3_stmt* stmt) {
  int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  if (rc != SQLITE_DONE) die(sqlite3_sql(stmt), w->db);
}

/* "content-type", 0x00, the content type, 0x00, in one update (headers follow, if any). */
static void meta_start(SHA256_CTX* meta, const char* content_type, size_t n) {
  /* Starts the meta digest computed by both walk_chain and append_put: "content-type" with its
     NUL, the content type, a NUL. A type too long for the 256-byte buffer is fed in three updates,
     which gives the same digest. */
  char framed[256];
  if (n + sizeof "content-type" + 1 > sizeof framed) {
    SHA256_Update(meta, "content-type", sizeof "content-type");
    SHA256_Update(meta, content_type, n);
    SHA256_Update(meta, "", 1);
    return;
  }
  memcpy(framed, "content-type", sizeof "content-type");
  memcpy(framed + sizeof "content-type", content_type, n);
  framed[sizeof "content-type" + n] = '\0';
  SHA256_Update(meta, framed, sizeof "content-type" + n + 1);
}

/* The length is read after the text so it counts the bytes of that text; a NULL column gives ""
   with length 0. */
static const char* text(sqlite3_stmt* stmt, int column, size_t* len) {
  const char* t = (const char*)sqlite3_column_text(stmt, column);
  *len = (size_t)sqlite3_column_bytes(stmt, column);
  return t ? t : "";
}

/* Per-thread scratch: the chain head's digits. */
struct scratch {
  /* The head's 64 digits and a NUL, with head_len 0 for an empty chain; walk_chain resets it at
     the start of each write, so a thread can move between worlds in random mode. */
  char head[HEX_BYTES + 1];
  size_t head_len;
};

/* Walks the whole chain inside the open transaction; dies on any mismatch. Leaves the newest
 * event's hmac in s->head and returns the number of events. */
static long long walk_chain(struct world* w, const struct hmac_key* k, struct scratch* s) {
  long long count = 0;
  s->head_len = 0;
  s->head[0] = '\0';
  /* Both cursors advance together: the headers cursor stays on the first header row not yet
     consumed while the events cursor moves one event per pass. */
  int header_row = sqlite3_step(w->headers) == SQLITE_ROW;
  while (sqlite3_step(w->events) == SQLITE_ROW) {
    sqlite3_stmt* e = w->events;
    long long id = sqlite3_column_int64(e, 0);
    struct event_fields f;
    /* The first event links to an empty prev, so its stored prev_hmac must be empty as well. */
    f.prev = s->head;
    f.prev_len = s->head_len;
    f.type = text(e, 1, &f.type_len);
    f.target = text(e, 2, &f.target_len);
    f.body_sha = text(e, 3, &f.body_sha_len);
    f.size = sqlite3_column_int64(e, 4);
    f.content_type = text(e, 5, &f.content_type_len);
    f.meta_sha = text(e, 6, &f.meta_sha_len);
    size_t stored_len, stored_prev_len;
    const char* stored = text(e, 7, &stored_len);
    const char* stored_prev = text(e, 8, &stored_prev_len);
    if (stored_prev_len != s->head_len || memcmp(stored_prev, s->head, s->head_len) != 0) {
      die("chain: previous link differs", NULL);
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    char hex[HEX_BYTES + 1];
    SHA256_CTX meta;
    SHA256_Init(&meta);
    meta_start(&meta, f.content_type, f.content_type_len);
    /* Consumes every header row up to the current id; rows with a smaller id belong to no event
       seen and are skipped unhashed, rows with an equal id are hashed as name, 0x00, value, 0x00. */
    while (header_row && sqlite3_column_int64(w->headers, 0) <= id) {
      if (sqlite3_column_int64(w->headers, 0) == id) {
        size_t n, v;
        const char* name = text(w->headers, 1, &n);
        const char* value = text(w->headers, 2, &v);
        SHA256_Update(&meta, name, n);
        SHA256_Update(&meta, "", 1);
        SHA256_Update(&meta, value, v);
        SHA256_Update(&meta, "", 1);
      }
      header_row = sqlite3_step(w->headers) == SQLITE_ROW;
    }
    SHA256_Final(digest, &meta);
    to_hex(digest, sizeof digest, hex);
    if (f.meta_sha_len != HEX_BYTES || memcmp(hex, f.meta_sha, HEX_BYTES) != 0) {
      die("chain: meta digest differs", NULL);
    }
    event_hmac(k, &f, digest);
    to_hex(digest, sizeof digest, hex);
    if (stored_len != HEX_BYTES || memcmp(hex, stored, HEX_BYTES) != 0) {
      die("chain: hmac differs", NULL);
    }
    /* The verified hmac becomes the head, checked against the next event's prev_hmac and, after
       the loop, used as the new event's prev. */
    memcpy(s->head, hex, sizeof hex);
    s->head_len = HEX_BYTES;
    ++count;
  }
  /* Resetting both statements ends their reads before the writes and COMMIT that follow on the
     same connection. */
  sqlite3_reset(w->events);
  sqlite3_reset(w->headers);
  return count;
}

/* SQLITE_STATIC keeps only the pointer, so the text must stay valid until the statement is
   stepped; each caller steps before its buffers go out of scope. */
static void bind_text(struct world* w, sqlite3_stmt* stmt, int index, const char* t, size_t n) {
  if (sqlite3_bind_text(stmt, index, t, (int)n, SQLITE_STATIC) != SQLITE_OK) die("bind", w->db);
}

/* The write after the walk: body, content type and stored headers replaced, event appended;
 * the new event becomes the head. */
static void append_put(struct world* w, const struct hmac_key* k, struct scratch* s,
                       const char* body, size_t body_len) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  char body_sha[HEX_BYTES + 1], meta_sha[HEX_BYTES + 1], mac[HEX_BYTES + 1];
  /* The body digest, then the meta digest over the content type alone: a put stores no headers,
     since the clear below empties meta_headers and no event_headers rows are written. */
  SHA256((const unsigned char*)body, body_len, digest);
  to_hex(digest, sizeof digest, body_sha);
  SHA256_CTX meta;
  SHA256_Init(&meta);
  meta_start(&meta, kContentType, strlen(kContentType));
  SHA256_Final(digest, &meta);
  to_hex(digest, sizeof digest, meta_sha);

  if (sqlite3_bind_blob(w->update, 1, body, (int)body_len, SQLITE_STATIC) != SQLITE_OK) {
    die("bind", w->db);
  }
  bind_text(w, w->update, 2, kContentType, strlen(kContentType));
  run_statement(w, w->update);
  run_statement(w, w->clear);

  /* The new event links to the head that the walk or the previous append left in s. */
  struct event_fields f = {s->head,
                           s->head_len,
                           "put",
                           3,
                           w->name,
                           strlen(w->name),
                           body_sha,
                           HEX_BYTES,
                           (long long)body_len,
                           kContentType,
                           strlen(kContentType),
                           meta_sha,
                           HEX_BYTES};
  event_hmac(k, &f, digest);
  to_hex(digest, sizeof digest, mac);
  bind_text(w, w->insert, 1, "put", 3);
  bind_text(w, w->insert, 2, w->name, strlen(w->name));
  bind_text(w, w->insert, 3, body_sha, HEX_BYTES);
  sqlite3_bind_int64(w->insert, 4, (long long)body_len);
  bind_text(w, w->insert, 5, kContentType, strlen(kContentType));
  bind_text(w, w->insert, 6, meta_sha, HEX_BYTES);
  bind_text(w, w->insert, 7, mac, HEX_BYTES);
  bind_text(w, w->insert, 8, s->head, s->head_len);
  run_statement(w, w->insert);
  /* Moved only after the insert succeeds, so a further append in the same transaction chains from
     this event, as seed relies on. */
  memcpy(s->head, mac, sizeof mac);
  s->head_len = HEX_BYTES;
}

static void write_world(struct world* w, const struct hmac_key* k, struct scratch* s,
                        const char* body) {
  /* Walk and write share one transaction, so no other connection can append between the check and
     the new event. */
  run_statement(w, w->begin);
  w->history = walk_chain(w, k, s);
  append_put(w, k, s, body, BODY_BYTES);
  run_statement(w, w->commit);
}

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Set by run before any worker starts and only read by workers afterwards, except g_stop, which
   run sets once to end every loop. */
static struct world* g_worlds;
static int g_world_count;
static const char* g_key;
static int g_random;
static atomic_int g_stop;

/* Owned by its worker until joined; run then sums the counts and merges the latency samples. */
struct worker {
  int index;
  long writes;
  long long walked; /* sum of the chain lengths walked */
  float* latency_us;
  size_t samples;
  size_t capacity;
};

static void* run_worker(void* arg) {
  struct worker* me = arg;
  struct hmac_key key;
  hmac_init(&key, g_key);
  struct scratch s = {{0}, 0};
  char body[BODY_BYTES];
  memset(body, 'q', sizeof body);
  /* A distinct nonzero seed per thread so workers draw different world sequences; index 0 gives 1. */
  unsigned seed = (unsigned)me->index * 2654435761u + 1;
  while (!g_stop) {
    struct world* w = &g_worlds[me->index];
    /* Timing starts before the lock, so each sample includes any wait for another writer of the
       same world. */
    double start = now_seconds();
    if (g_random) {
      /* Any thread may draw any world, so the mutex keeps each connection to one thread at a time,
         as the NOMUTEX open requires. */
      w = &g_worlds[rand_r(&seed) % (unsigned)g_world_count];
      pthread_mutex_lock(&w->lock);
    }
    write_world(w, &key, &s, body);
    /* Read while the lock is still held, since another writer could otherwise replace history
       first. */
    me->walked += w->history;
    if (g_random) pthread_mutex_unlock(&w->lock);
    if (me->samples == me->capacity) {
      /* Capacity doubles from 4096 samples, so a long run needs few reallocations. */
      me->capacity = me->capacity ? me->capacity * 2 : 4096;
      me->latency_us = realloc(me->latency_us, me->capacity * sizeof *me->latency_us);
      if (!me->latency_us) die("out of memory", NULL);
    }
    me->latency_us[me->samples++] = (float)((now_seconds() - start) * 1e6);
    me->writes++;
  }
  return NULL;
}

/* Ascending comparator that returns -1, 0 or 1 rather than a difference of floats. */
static int by_value(const void* a, const void* b) {
  float x = *(const float*)a, y = *(const float*)b;
  return (x > y) - (x < y);
}

static int run(const char* dir, int worlds, double seconds, const char* mode) {
  g_random = strcmp(mode, "random") == 0;
  /* Any mode other than "own" or "random" returns 2 before anything is opened. */
  if (!g_random && strcmp(mode, "own") != 0) return 2;
  g_world_count = worlds;
  g_worlds = calloc((size_t)worlds, sizeof *g_worlds);
  /* Opens without creating, so a world seed has not made ends the program; there is one thread per
     world in both modes. */
  for (int i = 0; i < worlds; ++i) open_world(&g_worlds[i], dir, i + 1, 0);
  struct worker* workers = calloc((size_t)worlds, sizeof *workers);
  pthread_t* ids = calloc((size_t)worlds, sizeof *ids);
  double start = now_seconds();
  for (int i = 0; i < worlds; ++i) {
    workers[i].index = i;
    pthread_create(&ids[i], NULL, run_worker, &workers[i]);
  }
  /* Splits the seconds into whole and fractional parts: 2.5 gives 2 s and 500000000 ns. */
  struct timespec pause = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
  nanosleep(&pause, NULL);
  g_stop = 1;
  long total = 0;
  long long walked = 0;
  size_t samples = 0;
  for (int i = 0; i < worlds; ++i) {
    pthread_join(ids[i], NULL);
    total += workers[i].writes;
    walked += workers[i].walked;
    samples += workers[i].samples;
  }
  /* Counted from before the threads started until all have joined, so it includes the write each
     thread was finishing when g_stop was set. */
  double elapsed = now_seconds() - start;
  float* all = malloc((samples ? samples : 1) * sizeof *all);
  size_t at = 0;
  for (int i = 0; i < worlds; ++i) {
    memcpy(all + at, workers[i].latency_us, workers[i].samples * sizeof *all);
    at += workers[i].samples;
    free(workers[i].latency_us);
  }
  qsort(all, samples, sizeof *all, by_value);
  /* Indices into the sorted samples: with 1000 samples p50 is element 500 and p99 element 990;
     with none both print 0. */
  double p50 = samples ? all[samples / 2] : 0;
  double p99 = samples ? all[(samples * 99) / 100] : 0;
  /* mean_history is the summed chain lengths over the writes; 100 writes that each walked 50
     events print 50.0. */
  printf("writes=%ld seconds=%.2f rate=%.1f p50_us=%.0f p99_us=%.0f mean_history=%.1f\n", total,
         elapsed, (double)total / elapsed, p50, p99, total ? (double)walked / (double)total : 0.0);
  for (int i = 0; i < worlds; ++i) close_world(&g_worlds[i]);
  free(all);
  free(workers);
  free(ids);
  free(g_worlds);
  return 0;
}

/* Seeds worlds 1 to worlds in turn, each on a connection closed before the next one opens. */
static int seed(const char* dir, int worlds, int events) {
  struct hmac_key key;
  hmac_init(&key, g_key);
  struct scratch s = {{0}, 0};
  char body[BODY_BYTES];
  memset(body, 'q', sizeof body);
  for (int i = 0; i < worlds; ++i) {
    struct world w;
    memset(&w, 0, sizeof w);
    open_world(&w, dir, i + 1, 1);
    /* One transaction for the whole history: the chain is the same, the seeding quicker. */
    run_statement(&w, w.begin);
    /* Walking first finds the head of any chain already present, so seeding again extends that
       chain instead of starting a second one. */
    walk_chain(&w, &key, &s);
    for (int e = 0; e < events; ++e) append_put(&w, &key, &s, body, sizeof body);
    run_statement(&w, w.commit);
    close_world(&w);
  }
  return 0;
}

int main(int argc, char** argv) {
  /* Memory statistics would take a process-wide mutex on every allocation. */
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  /* Both commands read the key from argv[5]; extra arguments are ignored. */
  if (argc >= 6 && strcmp(argv[1], "seed") == 0) {
    g_key = argv[5];
    return seed(argv[2], atoi(argv[3]), atoi(argv[4]));
  }
  if (argc >= 7 && strcmp(argv[1], "run") == 0) {
    g_key = argv[5];
    int worlds = atoi(argv[3]);
    double seconds = atof(argv[4]);
    /* Rejects a world count outside 1 to 1024 or a duration that is not positive, returning 2
       before anything is opened. */
    if (worlds < 1 || worlds > 1024 || seconds <= 0) return 2;
    return run(argv[2], worlds, seconds, argv[6]);
  }
  fprintf(stderr, "usage: %s seed DIR WORLDS EVENTS KEY | run DIR WORLDS SECONDS KEY own|random\n",
          argv[0]);
  return 2;
}
