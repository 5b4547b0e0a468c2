/*
 * Keeps the newest output bytes and serves them in pages: append() drops the oldest bytes past the
 * bound and counts them, so page() can still answer offsets counted from the first byte.
 */
#include "kept_output.hpp"

#include <algorithm>

#include "quor/text.hpp"

namespace quord {

void KeptOutput::append(std::string_view bytes, std::size_t max) {
  buffer.append(bytes);
  if (buffer.size() > max) {
    std::size_t cut = buffer.size() - max;
    buffer.erase(0, cut);
    dropped += cut;
  }
}

Json KeptOutput::page(std::size_t offset, std::size_t max_chunk, bool running) const {
  bool truncated = offset < dropped;
  // With 100 bytes dropped and 50 kept, offset 20 starts at 100 and offset 400 at 150.
  std::size_t start = std::min(std::max(offset, dropped), total());
  std::string_view rest = std::string_view(buffer).substr(start - dropped);
  std::string_view chunk = rest.substr(0, max_chunk);
  if (running || chunk.size() < rest.size()) chunk = chunk.substr(0, whole_utf8_prefix(chunk));
  std::size_t next = start + chunk.size();
  return Json{{"chunk", quor::text::lossy_utf8(chunk)},
              {"nextOffset", next},
              {"eof", !running && next == total()},
              {"truncated", truncated}};
}

}  // namespace quord
