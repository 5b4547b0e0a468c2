#pragma once
// The output a background job or a terminal keeps: the newest bytes up to a bound, read by byte offset from the
// start of everything it wrote.

#include <cstddef>
#include <string>
#include <string_view>

#include "service.hpp"

namespace quord {

struct KeptOutput {
  std::string buffer;       // output bytes from `dropped` on
  std::size_t dropped = 0;  // older bytes given up to the bound

  void append(std::string_view bytes, std::size_t max);
  std::size_t total() const { return dropped + buffer.size(); }
  // Up to `max_chunk` bytes from `offset`: `chunk`, `nextOffset`, `eof` (ended and all read) and `truncated` (the
  // offset lies among the dropped bytes). While it runs, a character cut by the end so far waits for the next read.
  Json page(std::size_t offset, std::size_t max_chunk, bool running) const;
};

}  // namespace quord
