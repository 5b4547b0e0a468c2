#pragma once
// POST /context/extract: the text of a file the user attached to a message. Text files as they are, PDF
// through poppler, DOCX from the paragraphs of its word/document.xml; anything else is named, not read.
// The file is read in memory only: nothing of it is written to disk.

#include <cstddef>
#include <string>

#include "http.hpp"

namespace quord {

// What the page sends at most (10 MiB); its base64 in a JSON body fits in MAX_UPLOAD_BODY_BYTES.
inline constexpr std::size_t MAX_ATTACHMENT_BYTES = 10 * 1024 * 1024;
inline constexpr std::size_t MAX_EXTRACTED_CHARS = 600000;

struct Extracted {
  std::string kind;  // "text", "pdf", "docx" or "binary"
  std::string text;
  bool truncated = false;
  std::string warning;
};

Extracted extract_document(const std::string& name, const std::string& mime, const std::string& bytes);

Response extract_context(const Request& req);

}  // namespace quord
