// The one writer of lines to standard error that both surfaces, the start-up and the descriptor
// refusal count share: each line goes out with a single write, so that lines written by
// concurrent requests interleave whole.
//
// It writes what it is given; it never formats, prefixes or filters a line.
#pragma once

#include <string_view>

namespace quarnel_core::server {

// Writes a whole line to standard error with one write; a failed write ends the process.
void write_stderr_line(std::string_view line);

}  // namespace quarnel_core::server
