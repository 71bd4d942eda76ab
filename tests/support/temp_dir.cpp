/*
 * Creates a uniquely named directory under the system temp path, where mkdtemp fills in the
 * XXXXXX, and removes the whole tree on destruction, ignoring errors.
 */
#include "temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace quarnel_core::test_support {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quarnel-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace quarnel_core::test_support
