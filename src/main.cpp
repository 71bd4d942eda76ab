// Entry point of quarnel-core. The HTTP server is not served yet: start-up stops at the key check.
#include <cstdio>
#include <cstdlib>

int main() {
  std::fputs("quarnel-core: QUARNEL_KEY is required; the audit chain has no meaning without it\n",
             stderr);
  return 1;
}
