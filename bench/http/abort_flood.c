/* Clients that ask for something and leave at once: each of COUNT connections sends one
 * "GET TARGET HTTP/1.1" request and is then reset (SO_LINGER 0), BATCH connections at a time
 * (all of a batch sent before any is reset).
 *
 *   abort_flood PORT TARGET COUNT [BATCH]
 *
 * Prints the requests sent and the seconds it took. Connects to 127.0.0.1 only. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: abort_flood PORT TARGET COUNT [BATCH]\n");
    return 2;
  }
  const int port = atoi(argv[1]);
  const int count = atoi(argv[3]);
  const int batch = argc > 4 ? atoi(argv[4]) : 200;
  char request[2048];
  const int length =
      snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", argv[2]);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int* sockets = calloc((size_t)batch, sizeof *sockets);
  const double start = now_s();
  int sent = 0;
  while (sent < count) {
    int open = 0;
    for (; open < batch && sent + open < count; ++open) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || connect(fd, (const struct sockaddr*)&address, sizeof address) != 0) {
        perror("connect");
        return 1;
      }
      if (send(fd, request, (size_t)length, MSG_NOSIGNAL) != length) {
        perror("send");
        return 1;
      }
      sockets[open] = fd;
    }
    for (int i = 0; i < open; ++i) {
      const struct linger reset = {1, 0};
      setsockopt(sockets[i], SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      close(sockets[i]);
    }
    sent += open;
  }
  printf("sent %d seconds %.2f\n", sent, now_s() - start);
  free(sockets);
  return 0;
}
