#include "server/stderr_line.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quarnel_core::server {

void write_stderr_line(std::string_view line) {
  // One write per line, so lines of concurrent requests interleave whole.
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace quarnel_core::server
