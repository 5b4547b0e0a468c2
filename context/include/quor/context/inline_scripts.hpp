#pragma once
// The inline scripts of an HTML page and their policy hashes, so that the page policy can allow exactly
// the scripts the build shipped.

#include <string>
#include <string_view>
#include <vector>

namespace quor::context {

// The text of every <script> element without a src attribute, in document order. Comments and the
// raw-text elements (style, textarea, title, …) are skipped, so a "<script" inside them counts for nothing.
std::vector<std::string> inline_scripts(std::string_view html);

// "'sha256-" + standard base64 (with padding) of SHA-256 over the exact bytes + "'".
std::string script_hash(std::string_view script);

}  // namespace quor::context
