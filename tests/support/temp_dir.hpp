// A temporary directory removed with its contents when the object goes away.
#pragma once

#include <filesystem>
#include <string>

namespace quarnel_core::test_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// A 32-byte key for tests.
inline constexpr const char* kTestKey = "0123456789abcdef0123456789abcdef";

}  // namespace quarnel_core::test_support
