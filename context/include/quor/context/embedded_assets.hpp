#pragma once
// The page's files compiled into the executable: each stored as one brotli stream under its absolute path,
// found through a perfect hash and decompressed when it is served.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quor/context/perfect_hash.hpp"
#include "shell/context.hpp"

namespace quor::context {

struct StoredAsset {
  std::string_view path;                // absolute: "/index.html"
  std::span<const std::uint8_t> bytes;  // one complete brotli stream of the file
};

struct PageScriptHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;  // "'sha256-…'", in document order
};

// Static data, as the generator writes it; the table only points into it.
struct EmbeddedAssetData {
  std::uint64_t seed = 0;
  std::span<const Displacement> displacements;
  std::span<const StoredAsset> entries;  // in slot order
  std::span<const std::string_view> shared_script_hashes;
  std::uint64_t page_seed = 0;
  std::span<const Displacement> page_displacements;
  std::span<const PageScriptHashes> pages;  // in slot order
};

class EmbeddedAssetTable final : public shell::AssetSource {
 public:
  explicit EmbeddedAssetTable(EmbeddedAssetData data) : data_(data) {}

  // The file's bytes, or nothing when the path is not stored (the comparison is exact, case included).
  std::optional<std::string> lookup_asset(std::string_view path) const;
  // Every entry with its stored (compressed) bytes, in stored order.
  std::span<const StoredAsset> list_assets() const { return data_.entries; }
  // The shell's own script hashes, then those of the page's inline scripts.
  std::vector<std::string> page_script_hashes(std::string_view path) const override;

  std::optional<std::string> lookup(std::string_view path) const override { return lookup_asset(path); }
  const EmbeddedAssetData& data() const { return data_; }

 private:
  EmbeddedAssetData data_;
};

// Decodes one complete brotli stream; nothing when the stream is damaged or has trailing bytes.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> stream);

// The product table, generated from the page's dist folder (library quor_context_assets).
std::shared_ptr<const EmbeddedAssetTable> embedded_assets();

}  // namespace quor::context
