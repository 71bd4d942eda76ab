// Per-call cost of the checks every world request runs before it touches storage: world-path
// validation and token grading.
#include <benchmark/benchmark.h>

#include <string>

#include "path.hpp"
#include "tokens.hpp"

namespace quarnel_core {
namespace {

// Each call validates the same captured string, so the timing is one validation's cost for that
// shape of path. The verdict goes through DoNotOptimize so the call is not dropped.
void BM_ValidateWorldPath(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    auto verdict = validate_world_path(path);
    benchmark::DoNotOptimize(verdict);
  }
  // Throughput is counted in path bytes: iterations times path length. For the long case that is
  // five bytes of prefix plus 1,019, so 1,024 bytes per call.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(path.size()));
}
BENCHMARK_CAPTURE(BM_ValidateWorldPath, short_valid, std::string("home/notes"));
BENCHMARK_CAPTURE(BM_ValidateWorldPath, deep_valid,
                  std::string("home/projects/quarnel/docs/2024/notes/meeting-minutes.txt"));
BENCHMARK_CAPTURE(BM_ValidateWorldPath, long_valid_1k, "home/" + std::string(1019, 'a'));
BENCHMARK_CAPTURE(BM_ValidateWorldPath, reserved_root, std::string("proc/version"));
BENCHMARK_CAPTURE(BM_ValidateWorldPath, dot_segment, std::string("home/a/%2e%2E/b"));

// All three configured tokens are 37 bytes long. The equal_length_miss case matches that length
// with 37 'x' characters, so a miss of the tokens' length can be timed apart from
// other_length_miss.
TokenSet configured_tokens() {
  TokenSet tokens;
  tokens.read = SecretBuffer("read-token-0123456789abcdef0123456789");
  tokens.write = SecretBuffer("write-token-0123456789abcdef012345678");
  tokens.approve = SecretBuffer("approve-token-0123456789abcdef0123456");
  return tokens;
}

void BM_TokenTier(benchmark::State& state, const std::string& presented) {
  // Built once before the loop, so only token_tier is timed.
  const TokenSet tokens = configured_tokens();
  for (auto _ : state) {
    auto tier = token_tier(tokens, presented);
    benchmark::DoNotOptimize(tier);
  }
}
BENCHMARK_CAPTURE(BM_TokenTier, empty, std::string());
BENCHMARK_CAPTURE(BM_TokenTier, approve_match,
                  std::string("approve-token-0123456789abcdef0123456"));
BENCHMARK_CAPTURE(BM_TokenTier, read_match, std::string("read-token-0123456789abcdef0123456789"));
BENCHMARK_CAPTURE(BM_TokenTier, equal_length_miss, std::string(37, 'x'));
BENCHMARK_CAPTURE(BM_TokenTier, other_length_miss, std::string("short-token"));
BENCHMARK_CAPTURE(BM_TokenTier, blank, std::string("   \t  "));

}  // namespace
}  // namespace quarnel_core

BENCHMARK_MAIN();
