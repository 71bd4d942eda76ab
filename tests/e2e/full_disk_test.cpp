// The real binary on a small disk of its own (a tmpfs mounted in a mount namespace of the test
// process, which the server inherits): reads of intact worlds on a full disk, start-up on a nearly
// full and on a full disk, the files a clean stop leaves, and writes once space is freed again.
// A suite of its own, so that the namespace touches no other test.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "server_process.hpp"
#include "temp_dir.hpp"

namespace quarnel_core::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
constexpr const char* kWriter = "Bearer writer";

// Empty once the test process has mounts of its own, else why it cannot have them.
const std::string& private_mounts_refused() {
  static const std::string refused = []() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("making / private: ") + std::strerror(errno);
    }
    return "";
  }();
  return refused;
}

// A tmpfs of `bytes` mounted on a temporary directory while the object lives, with a filler file
// that takes the free space.
class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
      refused_ = std::string("mounting a tmpfs: ") + std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (refused_.empty()) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::string& refused() const { return refused_; }
  std::string data_root() const { return (dir_.path() / "data").string(); }

  // Writes the filler until no byte is left.
  void fill() {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string chunk(64 * kKiB, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
    EXPECT_EQ(free_bytes(), 0u);
  }
  // Gives `bytes` of the filler back.
  void release(std::size_t bytes) {
    const auto size = static_cast<std::size_t>(fs::file_size(filler()));
    fs::resize_file(filler(), size > bytes ? size - bytes : 0);
  }
  std::uint64_t free_bytes() const {
    struct statvfs st {};
    if (::statvfs(dir_.path().c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }

 private:
  fs::path filler() const { return dir_.path() / "filler"; }

  test_support::TempDir dir_;
  std::string refused_;
};

#define SKIP_WITHOUT_SMALL_DISK(disk)                                                \
  do {                                                                               \
    if (!private_mounts_refused().empty()) {                                         \
      GTEST_SKIP() << "no mount namespace of our own: " << private_mounts_refused(); \
    }                                                                                \
    if (!(disk).refused().empty()) GTEST_SKIP() << (disk).refused();                 \
  } while (false)

// Every "-wal" and "-shm" file under the data root, with its size.
std::vector<std::string> side_files(const std::string& data_root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(data_root)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with("-wal") || name.ends_with("-shm")) {
      found.push_back(entry.path().string() + " " + std::to_string(entry.file_size()));
    }
  }
  return found;
}

std::string world(int i) { return "/home/f/" + std::to_string(i); }
std::string body(int i) { return "body of world " + std::to_string(i); }

ServerProcess::Env env_on(const SmallDisk& disk) {
  return {{"QUARNEL_DATA", disk.data_root()}, {"QUARNEL_WRITE_TOKEN", "writer"}};
}

HttpResponse put(const ServerProcess& server, const std::string& path, const std::string& bytes) {
  return http_request(server.port(), "PUT", path, bytes, {{"Authorization", kWriter}});
}

// Starts a server on `disk`, creates `count` worlds and stops it cleanly.
void seed_worlds(const SmallDisk& disk, int count) {
  ServerProcess server(env_on(disk));
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  for (int i = 0; i < count; ++i) ASSERT_EQ(put(server, world(i), body(i)).status, 201u) << i;
  ASSERT_EQ(server.interrupt_and_wait(), 0);
}

std::string run_coap_get(unsigned short port, const std::string& path) {
  const std::string command =
      "coap-client-notls -B 10 -v 6 coap://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

TEST(FullDisk, ReadsOfIntactWorldsAnswerWithTheirBodiesAndLeaveNoFile) {
  SmallDisk disk(16 * kMiB);
  SKIP_WITHOUT_SMALL_DISK(disk);
  constexpr int kWorlds = 40;
  seed_worlds(disk, kWorlds);

  ServerProcess::Env env = env_on(disk);
  const unsigned short coap_port = free_udp_port();
  env["QUARNEL_COAP_PORT"] = std::to_string(coap_port);
  ServerProcess server(env);
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  disk.fill();
  // The disk is full indeed: writes are refused, and refused writes close their connections.
  EXPECT_EQ(put(server, "/home/new", std::string(64 * kKiB, 'n')).status, 507u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(put(server, world(i), std::string(64 * kKiB, 'p')).status, 507u) << i;
    EXPECT_EQ(http_request(server.port(), "POST", world(10 + i), std::string(64 * kKiB, 'a'),
                           {{"Authorization", kWriter}})
                  .status,
              507u)
        << i;
  }

  std::string wrong;
  for (int i = 0; i < kWorlds; ++i) {
    const HttpResponse got = http_request(server.port(), "GET", world(i));
    if (got.status != 200 || got.body != body(i)) {
      wrong += "GET " + world(i) + ": " + std::to_string(got.status) + " " + got.body + "\n";
    }
    HttpResponse head = http_request(server.port(), "HEAD", world(i));
    if (head.status != 200 || head.headers["content-length"] != std::to_string(body(i).size())) {
      wrong += "HEAD " + world(i) + ": " + std::to_string(head.status) + "\n";
    }
    HttpResponse verified =
        http_request(server.port(), "GET", "/proc/audit" + world(i) + "/verify");
    if (verified.status != 200 || verified.headers["x-audit-valid"] != "true") {
      wrong += "verify " + world(i) + ": " + std::to_string(verified.status) + " " + verified.body +
               "\n";
    }
  }
  EXPECT_EQ(wrong.substr(0, 2000), "");
  for (int i : {0, 15, kWorlds - 1}) {
    const std::string read = run_coap_get(coap_port, world(i));
    EXPECT_THAT(read, HasSubstr("c:2.05")) << read;
    EXPECT_THAT(read, HasSubstr("\n" + body(i) + "\n")) << read;
  }

  EXPECT_EQ(server.interrupt_and_wait(), 0);
  EXPECT_THAT(side_files(disk.data_root()), ::testing::IsEmpty());
}

TEST(FullDisk, StartUpOnANearlyFullDiskVerifiesEveryWorldAndLeavesNoFile) {
  SmallDisk disk(16 * kMiB);
  SKIP_WITHOUT_SMALL_DISK(disk);
  constexpr int kWorlds = 200;
  seed_worlds(disk, kWorlds);
  EXPECT_THAT(side_files(disk.data_root()), ::testing::IsEmpty());
  disk.fill();
  disk.release(1 * kMiB);

  ServerProcess server(env_on(disk));
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  EXPECT_THAT(side_files(disk.data_root()), ::testing::IsEmpty());
  for (int i : {0, 128, kWorlds - 1}) {
    const HttpResponse got = http_request(server.port(), "GET", world(i));
    EXPECT_EQ(got.status, 200u) << i;
    EXPECT_EQ(got.body, body(i));
  }
  EXPECT_EQ(server.interrupt_and_wait(), 0);
  EXPECT_THAT(side_files(disk.data_root()), ::testing::IsEmpty());
}

TEST(FullDisk, StartUpOnAFullDiskSaysSoAndWhatToDo) {
  SmallDisk disk(4 * kMiB);
  SKIP_WITHOUT_SMALL_DISK(disk);
  seed_worlds(disk, 3);
  disk.fill();

  ServerProcess server(env_on(disk));
  EXPECT_EQ(server.wait_exit(), 1);
  const std::string printed = server.stderr_text();
  EXPECT_THAT(printed, HasSubstr("disk full: no space left for the data root " + disk.data_root()));
  EXPECT_THAT(printed, HasSubstr("free space on its file system and start again\n"));

  // Once space is freed, the same data root starts and serves its worlds.
  disk.release(1 * kMiB);
  ServerProcess again(env_on(disk));
  ASSERT_TRUE(again.wait_until_serving()) << again.stderr_text();
  EXPECT_EQ(http_request(again.port(), "GET", world(2)).body, body(2));
  EXPECT_EQ(again.interrupt_and_wait(), 0);
}

TEST(FullDisk, SpaceFreedWhileServingIsUsableAtOnceAndLogsStaySmall) {
  SmallDisk disk(16 * kMiB);
  SKIP_WITHOUT_SMALL_DISK(disk);
  constexpr int kWorlds = 20;
  ServerProcess server(env_on(disk));
  ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text();
  // A second write keeps each world's connection open, with its log.
  for (int i = 0; i < kWorlds; ++i) {
    ASSERT_EQ(put(server, world(i), body(i)).status, 201u);
    ASSERT_EQ(put(server, world(i), body(i)).status, 200u);
  }
  disk.fill();
  EXPECT_EQ(put(server, world(0), std::string(64 * kKiB, 'p')).status, 507u);
  // More than the logs of the kept writers may hold, far less than 40 writes to each would
  // leave in them if they only grew.
  disk.release(8 * kMiB);

  std::string wrong;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < kWorlds; ++i) {
      const HttpResponse stored = put(server, world(i), "five" + std::to_string(round % 10));
      if (stored.status != 200) {
        wrong += "PUT " + world(i) + ": " + std::to_string(stored.status) + "\n";
      }
    }
  }
  EXPECT_EQ(wrong.substr(0, 2000), "");
  EXPECT_EQ(put(server, "/home/new", "new world").status, 201u);
  // Each world's log is folded into its database every few writes and then cut back.
  for (const std::string& file : side_files(disk.data_root())) {
    const std::size_t size = std::stoul(file.substr(file.rfind(' ') + 1));
    EXPECT_LE(size, 384 * kKiB) << file;
  }
  EXPECT_EQ(server.interrupt_and_wait(), 0);
  EXPECT_THAT(side_files(disk.data_root()), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quarnel_core::e2e
