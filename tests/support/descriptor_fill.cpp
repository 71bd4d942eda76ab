/*
 * Lowers the soft open-file limit and opens /dev/null until open fails, holding each descriptor.
 * release closes the newest first, and the destructor closes them all before restoring the saved
 * limit.
 */
#include "descriptor_fill.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace quarnel_core::test_support {

DescriptorFill::DescriptorFill(rlim_t soft_limit) {
  if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit failed");
  rlimit lowered = saved_;
  lowered.rlim_cur = std::min(saved_.rlim_cur, soft_limit);
  if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Any failure ends the filling, not only EMFILE.
    if (fd < 0) break;
    held_.push_back(fd);
  }
}

DescriptorFill::~DescriptorFill() {
  release(held_.size());
  setrlimit(RLIMIT_NOFILE, &saved_);
}

bool DescriptorFill::release(std::size_t count) {
  // Too large a count closes none at all.
  if (count > held_.size()) return false;
  for (std::size_t i = 0; i < count; ++i) {
    ::close(held_.back());
    held_.pop_back();
  }
  return true;
}

}  // namespace quarnel_core::test_support
