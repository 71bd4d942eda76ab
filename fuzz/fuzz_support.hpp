// What the libFuzzer targets share: a check that stops the run with a message when a property
// fails, and the splitting of one input into the fields a target reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace quarnel_core::fuzz {

// Fails the input: libFuzzer saves it as a crash artifact.
[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  std::abort();
}

inline std::string_view input_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The first `count - 1` lines of `text` and then the rest, line feeds included; fields missing
// from a short input are empty. Seeds stay readable text files this way.
inline std::vector<std::string_view> split_fields(std::string_view text, std::size_t count) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < count) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) break;
    fields.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  fields.push_back(text);
  fields.resize(count);
  return fields;
}

}  // namespace quarnel_core::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? void() : ::quarnel_core::fuzz::fail(#condition, __FILE__, __LINE__))
