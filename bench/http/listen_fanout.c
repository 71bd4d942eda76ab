/* Listen fan-out client: opens N streams to /listen/{pattern} on 127.0.0.1:port, reads everything
 * they send, and counts per stream the events and the lag events.
 * Usage: listen_fanout port streams pattern ready-file
 * Once every stream has its 200 answer header it writes "ready" to ready-file; on SIGTERM or
 * SIGINT it prints "streams=.. events=.. lag_events=.. lagged_streams=.. missed=.." and exits.
 * Counting looks for "event: " in the body bytes, carrying a short tail between reads so a word
 * split by a read is still found. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#define TAIL 24

struct stream {
  int fd;
  int header_done;
  unsigned long long events;
  unsigned long long lags;
  unsigned long long missed;
  size_t tail_len;
  char tail[TAIL + 16384];
};

static volatile sig_atomic_t stop_requested = 0;
static void on_signal(int sig) {
  (void)sig;
  stop_requested = 1;
}

static void count(struct stream *s, const char *data, size_t n) {
  memcpy(s->tail + s->tail_len, data, n);
  size_t len = s->tail_len + n;
  char *buf = s->tail;
  size_t at = 0;
  if (!s->header_done) {
    char *end = memmem(buf, len, "\r\n\r\n", 4);
    if (end == NULL) {
      s->tail_len = len < TAIL ? len : TAIL;
      memmove(buf, buf + len - s->tail_len, s->tail_len);
      return;
    }
    if (strncmp(buf, "HTTP/1.1 200", 12) != 0) {
      fprintf(stderr, "stream refused: %.*s\n", (int)(end - buf), buf);
      exit(1);
    }
    s->header_done = 1;
    at = (size_t)(end - buf) + 4;
  }
  for (;;) {
    char *hit = memmem(buf + at, len - at, "event: ", 7);
    if (hit == NULL) break;
    size_t pos = (size_t)(hit - buf);
    /* Needs the whole line to tell a lag; wait for more when it is cut. */
    char *eol = memchr(hit, '\n', len - pos);
    if (eol == NULL) break;
    s->events++;
    if (strncmp(hit + 7, "lag\n", 4) == 0) {
      s->lags++;
      char *m = memmem(eol, len - (size_t)(eol - buf), "missed: ", 8);
      if (m != NULL) s->missed += strtoull(m + 8, NULL, 10);
    }
    at = (size_t)(eol - buf) + 1;
  }
  size_t keep = len - at;
  if (keep > TAIL) keep = TAIL;
  /* A cut "event: lag\ndata: missed: N" line is at most TAIL bytes; keep it for the next read. */
  char *cut = memmem(buf + at, len - at, "event: ", 7);
  if (cut != NULL) keep = len - (size_t)(cut - buf);
  if (keep > TAIL) keep = TAIL;
  memmove(buf, buf + len - keep, keep);
  s->tail_len = keep;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s port streams pattern ready-file\n", argv[0]);
    return 2;
  }
  int port = atoi(argv[1]);
  int n = atoi(argv[2]);
  const char *pattern = argv[3];
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGPIPE, SIG_IGN);

  struct stream *streams = calloc((size_t)n, sizeof *streams);
  int ep = epoll_create1(0);
  char request[512];
  int request_len = snprintf(request, sizeof request,
                             "GET /listen/%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", pattern);
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((unsigned short)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < n; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
      perror("connect");
      return 1;
    }
    if (write(fd, request, (size_t)request_len) != request_len) {
      perror("write");
      return 1;
    }
    streams[i].fd = fd;
    struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (unsigned)i};
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }

  int ready = 0;
  int open_streams = n;
  struct epoll_event events[256];
  char buf[16384];
  while (!stop_requested && open_streams > 0) {
    int got = epoll_wait(ep, events, 256, 100);
    for (int e = 0; e < got; e++) {
      struct stream *s = &streams[events[e].data.u32];
      ssize_t r = read(s->fd, buf, sizeof buf);
      if (r <= 0) {
        if (r < 0 && errno == EINTR) continue;
        epoll_ctl(ep, EPOLL_CTL_DEL, s->fd, NULL);
        open_streams--;
        continue;
      }
      count(s, buf, (size_t)r);
    }
    if (!ready) {
      int done = 0;
      for (int i = 0; i < n; i++) done += streams[i].header_done;
      if (done == n) {
        FILE *f = fopen(argv[4], "w");
        if (f) {
          fputs("ready\n", f);
          fclose(f);
        }
        ready = 1;
      }
    }
  }

  unsigned long long total = 0, lags = 0, missed = 0;
  int lagged = 0;
  for (int i = 0; i < n; i++) {
    total += streams[i].events;
    lags += streams[i].lags;
    missed += streams[i].missed;
    lagged += streams[i].lags > 0;
    close(streams[i].fd);
  }
  printf("streams=%d open=%d events=%llu lag_events=%llu lagged_streams=%d missed=%llu\n", n,
         open_streams, total - lags, lags, lagged, missed);
  return 0;
}
