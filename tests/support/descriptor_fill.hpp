// Takes every file descriptor the process may still open, so that a test can show what the code
// under test does when none is left. The soft open-file limit is lowered for the object's life
// (the filling stays small) and restored afterwards with every descriptor taken.
#pragma once

#include <sys/resource.h>

#include <vector>

namespace quarnel_core::test_support {

class DescriptorFill {
 public:
  // Lowers the soft limit to `soft_limit` (never raises it) and takes every free descriptor.
  explicit DescriptorFill(rlim_t soft_limit = 1024);
  ~DescriptorFill();
  DescriptorFill(const DescriptorFill&) = delete;
  DescriptorFill& operator=(const DescriptorFill&) = delete;

  // Gives `count` descriptors back; false when fewer were held.
  bool release(std::size_t count = 1);
  std::size_t held() const { return held_.size(); }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

}  // namespace quarnel_core::test_support
