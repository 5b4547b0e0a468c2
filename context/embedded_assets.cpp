/*
 * Serves the page's files from static data. A path is hashed to the single slot it could occupy,
 * compared with the path stored there and, on a match, its brotli stream is decompressed into a
 * new string; no result is kept, so a repeated request decompresses again. The script hashes lie
 * in a second table with its own seed and displacements, which must not be mixed with those of the
 * files.
 */
#include "quor/context/embedded_assets.hpp"

#include <cstdio>

#include <brotli/decode.h>

namespace quor::context {

std::optional<std::string> brotli_decode(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::nullopt;
  std::string out;
  std::size_t avail_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buf[65536];
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // avail_out is now the unused part of the buffer: with 60000 of 65536 bytes left, 5536 are
    // appended.
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  }
  BrotliDecoderDestroyInstance(st);
  // A stream that ends early (NEEDS_MORE_INPUT) or has bytes after its end is not the file that was stored.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::optional<std::string> EmbeddedAssetTable::lookup_asset(std::string_view path) const {
  auto slot = perfect_hash_slot(path, data_.seed, data_.displacements, data_.entries.size());
  if (!slot) return std::nullopt;
  const StoredAsset& entry = data_.entries[*slot];
  // Unknown paths hash to a slot too, so only this comparison tells them apart.
  if (entry.path != path) return std::nullopt;
  auto bytes = brotli_decode(entry.bytes);
  if (!bytes) {
    // Only a broken build gets here; serving must not pass the damage on as the file.
    std::fprintf(stderr, "[quor] embedded asset %.*s cannot be decompressed\n", static_cast<int>(path.size()),
                 path.data());
  }
  return bytes;
}

std::vector<std::string> EmbeddedAssetTable::page_script_hashes(std::string_view path) const {
  std::vector<std::string> out(data_.shared_script_hashes.begin(), data_.shared_script_hashes.end());
  auto slot = perfect_hash_slot(path, data_.page_seed, data_.page_displacements, data_.pages.size());
  if (slot && data_.pages[*slot].path == path) {
    for (std::string_view h : data_.pages[*slot].hashes) out.emplace_back(h);
  }
  return out;
}

}  // namespace quor::context
