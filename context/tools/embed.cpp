// quor-embed: turns the page's dist folder into a C++ source with the embedded asset table.
//
//   quor-embed --dist DIR --bridge FILE --output OUT.cpp --function NS::name [--depfile OUT.d]
//
// Every file of DIR becomes one brotli stream (quality 11) under its absolute path; identical files share
// one stream. The shell's bridge script gives the shared script hash; every .html file gets the hashes of
// its inline scripts. The depfile names every file and folder read, so the build re-runs the tool when
// anything in DIR is added, removed or changed.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <brotli/encode.h>

#include "quor/context/embedded_assets.hpp"
#include "quor/context/inline_scripts.hpp"
#include "quor/context/perfect_hash.hpp"
#include "quor/text.hpp"

namespace fs = std::filesystem;
using namespace quor::context;

namespace {

struct Failure {
  std::string message;
};

struct Options {
  fs::path dist, bridge, output, depfile;
  std::string function;
};

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) throw Failure{"missing value after " + std::string(a)};
    std::string v = argv[++i];
    if (a == "--dist") o.dist = v;
    else if (a == "--bridge") o.bridge = v;
    else if (a == "--output") o.output = v;
    else if (a == "--depfile") o.depfile = v;
    else if (a == "--function") o.function = v;
    else throw Failure{"unknown option " + std::string(a)};
  }
  if (o.dist.empty() || o.bridge.empty() || o.output.empty() || o.function.empty()) {
    throw Failure{"usage: quor-embed --dist DIR --bridge FILE --output OUT.cpp --function NS::name [--depfile OUT.d]"};
  }
  return o;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw Failure{"cannot read " + p.string()};
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Failure{"cannot read " + p.string()};
  return data;
}

void write_file_atomic(const fs::path& p, const std::string& data) {
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw Failure{"cannot write " + tmp.string()};
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) throw Failure{"cannot write " + tmp.string()};
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
  if (ec) throw Failure{"cannot move " + tmp.string() + " to " + p.string() + ": " + ec.message()};
}

std::string compress(const std::string& data) {
  std::size_t cap = BrotliEncoderMaxCompressedSize(data.size());
  if (cap == 0) cap = data.size() + data.size() / 2 + 1024;
  std::string out(cap, '\0');
  std::size_t size = cap;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw Failure{"brotli could not compress a file"};
  }
  out.resize(size);
  return out;
}

// Compresses every blob, a few at a time; quality 11 is slow and the files are independent.
std::vector<std::string> compress_all(const std::vector<const std::string*>& blobs) {
  std::vector<std::string> out(blobs.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (std::size_t i; (i = next++) < blobs.size();) {
      try {
        out[i] = compress(*blobs[i]);
      } catch (const Failure&) {
        failed = true;
      }
    }
  };
  unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < n; ++t) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  if (failed) throw Failure{"brotli could not compress a file"};
  return out;
}

// A C++ string literal; octal escapes because hex escapes would swallow the digits after them.
std::string literal(std::string_view s) {
  std::string out = "std::string_view(\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  out += "\", " + std::to_string(s.size()) + ")";
  return out;
}

void append_bytes(std::string& out, std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out += "\n   ";
    out += ' ';
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
    out += ',';
  }
  out += "\n";
}

std::string depfile_escape(const std::string& p) {
  std::string out;
  for (char c : p) {
    if (c == ' ' || c == '#' || c == '\\') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

struct File {
  std::string path;   // "/assets/index.js"
  std::string bytes;
};

struct Page {
  std::string path;
  std::vector<std::string> hashes;
};

std::string displacement_list(const std::vector<Displacement>& ds) {
  std::string out;
  for (const auto& d : ds) out += "    {" + std::to_string(d.d1) + "u, " + std::to_string(d.d2) + "u},\n";
  return out;
}

int run(const Options& o) {
  std::error_code ec;
  if (!fs::is_directory(o.dist, ec)) {
    throw Failure{"the page folder " + o.dist.string() +
                  " does not exist; build the page first (npm run build --workspace apps/web)"};
  }
  std::vector<fs::path> folders{o.dist};
  std::vector<fs::path> file_paths;
  for (auto it = fs::recursive_directory_iterator(o.dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec)) folders.push_back(it->path());
    else if (it->is_regular_file(ec)) file_paths.push_back(it->path());
  }
  if (ec) throw Failure{"cannot list " + o.dist.string() + ": " + ec.message()};
  std::sort(file_paths.begin(), file_paths.end());

  std::vector<File> files;
  for (const auto& p : file_paths) {
    std::string rel = "/" + p.lexically_relative(o.dist).generic_string();
    if (!quor::text::is_valid_utf8(rel)) throw Failure{"file name is not UTF-8: " + p.string()};
    files.push_back(File{rel, read_file(p)});
  }

  // Identical contents are stored once.
  std::map<std::string_view, std::size_t> blob_of;
  std::vector<const std::string*> blobs;
  std::vector<std::size_t> file_blob;
  for (const auto& f : files) {
    auto [it, added] = blob_of.emplace(f.bytes, blobs.size());
    if (added) blobs.push_back(&f.bytes);
    file_blob.push_back(it->second);
  }
  std::vector<std::string> streams = compress_all(blobs);
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    auto back = brotli_decode({reinterpret_cast<const std::uint8_t*>(streams[i].data()), streams[i].size()});
    if (!back || *back != *blobs[i]) throw Failure{"a compressed file does not expand to its original bytes"};
  }

  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.path);
  auto layout = build_perfect_hash(paths);
  if (!layout) throw Failure{"no perfect hash found for the files of " + o.dist.string()};

  const std::string bridge = read_file(o.bridge);
  const std::string shared_hash = script_hash(bridge);

  std::vector<Page> pages;
  for (const auto& f : files) {
    if (f.path.size() < 5 || f.path.compare(f.path.size() - 5, 5, ".html") != 0) continue;
    Page page{f.path, {}};
    for (const auto& s : inline_scripts(f.bytes)) page.hashes.push_back(script_hash(s));
    pages.push_back(std::move(page));
  }
  std::vector<std::string> page_paths;
  for (const auto& p : pages) page_paths.push_back(p.path);
  auto page_layout = build_perfect_hash(page_paths);
  if (!page_layout) throw Failure{"no perfect hash found for the pages of " + o.dist.string()};

  std::string ns, name = o.function;
  if (auto pos = o.function.rfind("::"); pos != std::string::npos) {
    ns = o.function.substr(0, pos);
    name = o.function.substr(pos + 2);
  }

  std::size_t stored_total = 0, plain_total = 0;
  std::string out;
  out.reserve(8 * 1024 * 1024);
  out += "// Generated by quor-embed from " + o.dist.generic_string() + ". Do not edit.\n";
  out += "// " + std::to_string(files.size()) + " files, " + std::to_string(blobs.size()) + " stored streams.\n\n";
  out += "#include <cstdint>\n#include <memory>\n#include <string_view>\n\n";
  out += "#include \"quor/context/embedded_assets.hpp\"\n\nnamespace {\n\n";
  out += "using quor::context::Displacement;\nusing quor::context::PageScriptHashes;\n"
         "using quor::context::StoredAsset;\n\n";
  for (std::size_t i = 0; i < streams.size(); ++i) {
    out += "constexpr std::uint8_t kStream" + std::to_string(i) + "[] = {";
    append_bytes(out, streams[i]);
    out += "};\n";
    stored_total += streams[i].size();
    plain_total += blobs[i]->size();
  }
  out += "\n";
  std::string entries_ref = "{}";
  if (!files.empty()) {
    out += "constexpr StoredAsset kEntries[] = {\n";
    for (std::size_t slot = 0; slot < files.size(); ++slot) {
      std::size_t f = layout->slots[slot];
      out += "    {" + literal(files[f].path) + ", kStream" + std::to_string(file_blob[f]) + "},\n";
    }
    out += "};\n";
    entries_ref = "kEntries";
  }
  out += "constexpr Displacement kDisplacements[] = {\n" + displacement_list(layout->displacements) + "};\n";
  out += "constexpr std::string_view kSharedHashes[] = {" + literal(shared_hash) + "};\n";
  std::string pages_ref = "{}";
  if (!pages.empty()) {
    for (std::size_t i = 0; i < pages.size(); ++i) {
      if (pages[i].hashes.empty()) continue;
      out += "constexpr std::string_view kPageHashes" + std::to_string(i) + "[] = {\n";
      for (const auto& h : pages[i].hashes) out += "    " + literal(h) + ",\n";
      out += "};\n";
    }
    out += "constexpr PageScriptHashes kPages[] = {\n";
    for (std::size_t slot = 0; slot < pages.size(); ++slot) {
      std::size_t p = page_layout->slots[slot];
      std::string hashes = pages[p].hashes.empty() ? "{}" : "kPageHashes" + std::to_string(p);
      out += "    {" + literal(pages[p].path) + ", " + hashes + "},\n";
    }
    out += "};\n";
    pages_ref = "kPages";
  }
  out += "constexpr Displacement kPageDisplacements[] = {\n" + displacement_list(page_layout->displacements) +
         "};\n\n}  // namespace\n\n";
  if (!ns.empty()) out += "namespace " + ns + " {\n\n";
  out += "std::shared_ptr<const quor::context::EmbeddedAssetTable> " + name + "() {\n";
  out += "  static const auto table = std::make_shared<const quor::context::EmbeddedAssetTable>(\n";
  out += "      quor::context::EmbeddedAssetData{" + std::to_string(layout->seed) + "ull, kDisplacements, " +
         entries_ref + ", kSharedHashes, " + std::to_string(page_layout->seed) + "ull, kPageDisplacements, " +
         pages_ref + "});\n";
  out += "  return table;\n}\n";
  if (!ns.empty()) out += "\n}  // namespace " + ns + "\n";
  write_file_atomic(o.output, out);

  if (!o.depfile.empty()) {
    std::string dep = depfile_escape(fs::absolute(o.output).generic_string()) + ":";
    auto add = [&](const fs::path& p) { dep += " \\\n  " + depfile_escape(fs::absolute(p).generic_string()); };
    for (const auto& d : folders) add(d);
    for (const auto& f : file_paths) add(f);
    add(o.bridge);
    dep += "\n";
    write_file_atomic(o.depfile, dep);
  }
  std::printf("quor-embed: %zu files (%zu streams), %zu bytes stored, %zu plain, %zu pages\n", files.size(),
              blobs.size(), stored_total, plain_total, pages.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parse_args(argc, argv));
  } catch (const Failure& f) {
    std::fprintf(stderr, "quor-embed: %s\n", f.message.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quor-embed: %s\n", e.what());
  }
  return 1;
}
