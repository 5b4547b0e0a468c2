/*
 * Picks a reader for an attached file from its leading bytes, media type and name, and returns the
 * text it finds. extract_context checks the JSON request and decodes the base64, extract_document
 * chooses the reader and cuts the result to the character cap, and the outcome goes back as JSON.
 * A damaged PDF or DOCX still gets a 200 answer, with empty text and a warning; a malformed or
 * oversized request is refused. PDF work runs one document at a time under a mutex, while DOCX
 * text is streamed out of the archive through callbacks that share one ZipStream.
 */
#include "extract.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "html_markdown.hpp"
#include "media_type.hpp"
#include "service.hpp"
#include "quor/text.hpp"

namespace quord {
namespace {

constexpr const char* DOCX_MIME = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr const char* WORD_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
// word/document.xml is unpacked at most to this size, so a small archive cannot expand without bound.
constexpr zip_uint64_t MAX_DOCX_XML_BYTES = 64 * 1024 * 1024;
constexpr int MAX_XML_DEPTH = 256;

bool has_extension(const std::string& name, const std::string& ext) {
  std::string n = quor::text::ascii_lower(name);
  // The name must be longer than the extension, so a file called just ".pdf" does not count as
  // having one.
  return n.size() > ext.size() && n.compare(n.size() - ext.size(), ext.size(), ext) == 0;
}

// --- PDF ------------------------------------------------------------------------------------------------

void quiet(const std::string&, void*) {}

Extracted pdf_text(const std::string& bytes) {
  // poppler keeps global state of its own; one document at a time keeps it out of trouble.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  static std::once_flag once;
  // The error function is global to poppler, so it is set once per process, before the first
  // document is loaded.
  std::call_once(once, [] { poppler::set_debug_error_function(quiet, nullptr); });
  Extracted e{"pdf", "", false, ""};
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return e;
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) {
    e.warning = "Не удалось прочитать PDF: файл повреждён или не является PDF — текст не извлечён.";
    return e;
  }
  if (doc->is_locked()) {
    e.warning = "PDF защищён паролем — текст не извлечён.";
    return e;
  }
  // The loop may stop at four times the cap because a UTF-8 character takes at most four bytes:
  // more than 2,400,000 bytes must hold more than 600,000 characters, so cap still sees that the
  // text was too long.
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    std::string text(utf8.begin(), utf8.end());
    std::replace(text.begin(), text.end(), '\f', '\n');
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) e.text += (e.text.empty() ? "" : "\n\n") + text;
    // Enough text for the cap: later pages would only be cut away.
    if (e.text.size() > MAX_EXTRACTED_CHARS * 4) break;
  }
  // Pages of nothing but white space count as having no text layer, so the user gets the warning
  // and not a blank result.
  if (quor::text::trim(quor::text::lossy_utf8(e.text)).empty()) {
    e.text.clear();
    e.warning = "В PDF нет текстового слоя (возможно, это скан) — текст не извлечён.";
  }
  return e;
}

// --- DOCX -----------------------------------------------------------------------------------------------

struct ZipDeleter {
  // The archive is only read, so it is discarded, which frees it without trying to write anything
  // back.
  void operator()(zip_t* z) const { zip_discard(z); }
};

// word/document.xml read straight out of the archive as the XML reader asks for it, never more than the cap.
struct ZipStream {
  zip_file_t* file = nullptr;
  zip_uint64_t read = 0;
  // Tells an overrun of the cap from a damaged archive, since the read callback can only return -1
  // for both.
  bool too_big = false;
};

int read_zip_stream(void* context, char* buffer, int len) {
  auto* z = static_cast<ZipStream*>(context);
  zip_int64_t n = zip_fread(z->file, buffer, static_cast<zip_uint64_t>(len));
  if (n < 0) return -1;
  z->read += static_cast<zip_uint64_t>(n);
  // Counts the bytes that really come out of the archive, whatever size its directory stated.
  if (z->read > MAX_DOCX_XML_BYTES) {
    z->too_big = true;
    return -1;
  }
  return static_cast<int>(n);
}

// Closing is left to the unique_ptr in docx_text that owns the zip file; closing it here as well
// would free it twice.
int close_zip_stream(void*) { return 0; }

// Compares the namespace address and the local name, not the prefix, so a document that binds
// another prefix than "w" to the same namespace reads the same.
bool word_name(xmlTextReaderPtr r, const char* local) {
  const xmlChar* ns = xmlTextReaderConstNamespaceUri(r);
  return ns != nullptr && xmlStrEqual(ns, BAD_CAST WORD_NS) && xmlStrEqual(xmlTextReaderConstLocalName(r), BAD_CAST local);
}

// The paragraphs' text joined by line breaks as they are closed, trailing empty ones left out; a run of empty
// paragraphs is only counted until text follows it, so a document of nothing but paragraphs costs nothing.
class ParagraphText {
 public:
  explicit ParagraphText(std::string& out) : out_(out) {}
  void add(const std::string& paragraph) {
    if (paragraph.empty()) {
      ++held_empty_;
      return;
    }
    // One break for each held empty paragraph, plus one to end the paragraph before them. "A", two
    // empty ones and "B" give 2 + 1 = 3 breaks; an empty one before the first text gives 1 + 0.
    out_.append(held_empty_ + (emitted_ > 0 ? 1 : 0), '\n');
    out_ += paragraph;
    emitted_ += held_empty_ + 1;
    held_empty_ = 0;
  }

 private:
  std::string& out_;
  std::size_t emitted_ = 0;
  std::size_t held_empty_ = 0;
};

Extracted docx_text(const std::string& bytes) {
  Extracted e{"docx", "", false, ""};
  // Clears whatever was already collected, so a document that breaks off halfway gives a warning
  // and no partial text.
  auto failed = [&](const std::string& why) {
    e.text.clear();
    e.warning = "Не удалось прочитать DOCX: " + why + " — текст не извлечён.";
    return e;
  };
  zip_error_t err;
  zip_error_init(&err);
  // The 0 keeps libzip from freeing the buffer: it still belongs to the caller's string, which
  // must outlive the archive.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) return failed("архив не открывается");
  std::unique_ptr<zip_t, ZipDeleter> za(zip_open_from_source(src, ZIP_RDONLY, &err));
  if (!za) {
    // A failed open leaves the source with the caller; after a successful one it belongs to the
    // archive and must not be freed here.
    zip_source_free(src);
    return failed("это не архив DOCX");
  }
  zip_stat_t st;
  zip_stat_init(&st);
  // The size field means something only when its valid bit is set, and the check below relies on
  // it.
  if (zip_stat(za.get(), "word/document.xml", 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
    return failed("в архиве нет word/document.xml");
  }
  if (st.size > MAX_DOCX_XML_BYTES) return failed("текст документа слишком велик");
  ZipStream z{zip_fopen(za.get(), "word/document.xml", 0)};
  if (z.file == nullptr) return failed("word/document.xml не читается");
  // Declared after the archive and before the reader, so destruction runs reader, file, archive
  // and nothing is left pointing at a closed stream.
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(z.file, zip_fclose);
  init_xml_parser();
  // Streamed node by node: memory follows the nesting, not the document. No entity substitution and no
  // network: the document's own markup is all that is read.
  std::unique_ptr<xmlTextReader, decltype(&xmlFreeTextReader)> reader(
      xmlReaderForIO(read_zip_stream, close_zip_stream, &z, "document.xml", nullptr,
                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeTextReader);
  if (!reader) return failed("word/document.xml повреждён");
  xmlTextReaderPtr r = reader.get();
  ParagraphText text(e.text);
  std::vector<std::string> open;  // the paragraphs being read, innermost last (a text box holds its own)
  int text_depth = -1;            // the depth of the w:t being read, else -1
  bool any_element = false;
  int step;
  while ((step = xmlTextReaderRead(r)) == 1) {
    const int type = xmlTextReaderNodeType(r);
    const int depth = xmlTextReaderDepth(r);
    // Entities are declared in a document type, so a document that carries one is refused.
    if (type == XML_READER_TYPE_DOCUMENT_TYPE) return failed("word/document.xml повреждён");
    if (type == XML_READER_TYPE_ELEMENT) {
      any_element = true;
      // A self-closing element produces no end event. Pushing a paragraph for <w:p/> would leave
      // it on the stack for good, and text_depth would stay set after <w:t/>.
      const bool empty = xmlTextReaderIsEmptyElement(r) == 1;
      if (depth > MAX_XML_DEPTH) continue;
      if (word_name(r, "p")) {
        if (empty) {
          text.add("");
        } else {
          open.emplace_back();
        }
      } else if (word_name(r, "t")) {
        // Text is taken only from directly inside this element: for a w:t at depth 5 the text node
        // is at depth 6. Indentation between other tags is thereby left out.
        if (!empty) text_depth = depth;
      } else if (word_name(r, "tab")) {
        if (!open.empty()) open.back() += '\t';
      } else if (word_name(r, "br") || word_name(r, "cr")) {
        if (!open.empty()) open.back() += '\n';
      }
    } else if (type == XML_READER_TYPE_END_ELEMENT) {
      // An inner paragraph closes first, so the text of a box comes out before the paragraph that
      // holds it.
      if (word_name(r, "p") && !open.empty()) {
        text.add(open.back());
        open.pop_back();
      } else if (word_name(r, "t") && depth == text_depth) {
        text_depth = -1;
      }
    } else if ((type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE ||
                type == XML_READER_TYPE_WHITESPACE) &&
               text_depth >= 0 && depth == text_depth + 1 && !open.empty()) {
      if (const xmlChar* v = xmlTextReaderConstValue(r)) open.back() += reinterpret_cast<const char*>(v);
    }
    // Past what can be shown, the rest is not read: the text is cut there anyway.
    if (e.text.size() > MAX_EXTRACTED_CHARS * 4) break;
  }
  // Asked before step, because going over the cap reaches the reader as a read error and would
  // otherwise be reported as damage.
  if (z.too_big) return failed("текст документа слишком велик");
  // A break for enough text leaves step at 1, so stopping early counts as success; only a parser
  // error is negative.
  if (step < 0 || !any_element) return failed("word/document.xml повреждён");
  if (e.text.empty()) e.warning = "В документе нет текста.";
  return e;
}

// --- text -----------------------------------------------------------------------------------------------

bool utf16_bom(const std::string& bytes) {
  return bytes.size() >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') || (bytes[0] == '\xFE' && bytes[1] == '\xFF'));
}

Extracted plain_text(const std::string& bytes, const std::string& charset) {
  Extracted e{"text", "", false, ""};
  bool lossy = false;
  // A byte order mark in the file itself wins over the charset the sender declared.
  e.text = text_as_utf8(bytes, utf16_bom(bytes) ? "utf-16" : charset, lossy);
  if (lossy) e.warning = "Файл не в кодировке UTF-8: нечитаемые байты заменены знаком «\xEF\xBF\xBD».";
  return e;
}

void cap(Extracted& e) {
  // Counts characters, not bytes, and cuts between decoded code points, so the cut never splits a
  // UTF-8 sequence.
  if (quor::text::code_points(e.text) <= MAX_EXTRACTED_CHARS) return;
  std::u32string cps;
  quor::text::decode_utf8(e.text, cps);
  e.text = quor::text::encode_utf8(std::u32string_view(cps).substr(0, MAX_EXTRACTED_CHARS));
  e.truncated = true;
}

Response refused(int status, const std::string& message) {
  return json_answer(status, Json{{"error", message}, {"code", status == 413 ? "FILE_TOO_LARGE" : "INVALID_ARGUMENT"}});
}

}  // namespace

Extracted extract_document(const std::string& name, const std::string& mime, const std::string& bytes) {
  MediaType type = media_type(mime);
  Extracted e;
  // The signature comes first, so a PDF sent under another name or type is still read as one. The
  // type or the extension alone is also enough; a false claim then ends in the PDF reader's
  // warning.
  if (bytes.rfind("%PDF-", 0) == 0 || type.mime == "application/pdf" || has_extension(name, ".pdf")) {
    e = pdf_text(bytes);
  } else if (type.mime == DOCX_MIME || has_extension(name, ".docx")) {
    e = docx_text(bytes);
  } else if (is_text_media(type.mime) || looks_like_utf8_text(bytes) || utf16_bom(bytes)) {
    e = plain_text(bytes, type.charset);
  } else {
    e = Extracted{"binary", "", false,
                  "Содержимое не извлечено: " + (type.mime.empty() ? std::string("этот формат") : type.mime) +
                      " — не текст, не PDF и не DOCX. Модель получит только имя, тип и размер файла."};
  }
  cap(e);
  return e;
}

Response extract_context(const Request& req) {
  auto parsed = body_object(req);
  if (!parsed) return refused(400, "Тело запроса должно быть JSON-объектом.");
  const Json& body = *parsed;
  auto name_it = body.find("name");
  if (name_it == body.end() || !name_it->is_string()) return refused(400, "Не указано имя файла.");
  std::string name = name_it->get<std::string>();
  if (name.find('\0') != std::string::npos || !quor::text::is_valid_utf8(name)) {
    return refused(400, "Имя файла содержит недопустимый символ");
  }
  std::string mime = "application/octet-stream";
  // A missing, empty or non-text type leaves the default in place.
  if (auto m = body.find("mimeType"); m != body.end() && m->is_string() && !m->get<std::string>().empty()) {
    mime = m->get<std::string>();
  }
  auto data = body.find("data");
  if (data == body.end() || !data->is_string()) return refused(400, "Нет содержимого файла «" + name + "».");
  const std::string& encoded = data->get_ref<const std::string&>();
  // Refuses by estimate before spending memory on decoding. Exactly 10,485,760 bytes encode to
  // 13,981,016 characters, which gives 10,485,762 here, so the 3 spare bytes leave room for
  // padding; the exact check follows after decoding.
  if (encoded.size() / 4 * 3 > MAX_ATTACHMENT_BYTES + 3) return refused(413, "Файл «" + name + "» больше 10 МБ");
  auto bytes = base64_decode(encoded);
  if (!bytes) return refused(400, "Содержимое файла «" + name + "» не в формате base64.");
  if (bytes->size() > MAX_ATTACHMENT_BYTES) return refused(413, "Файл «" + name + "» больше 10 МБ");
  // The size is optional, but when given it must equal the decoded length, which catches a file
  // cut short on the way.
  if (auto s = body.find("size"); s != body.end() && !s->is_null()) {
    if (!s->is_number() || s->get<double>() != static_cast<double>(bytes->size())) {
      return refused(400, "Файл «" + name + "» повреждён при передаче: размер не совпадает с содержимым.");
    }
  }
  Extracted e = extract_document(name, mime, *bytes);
  Json answer{{"name", name},
              {"mimeType", mime},
              {"size", bytes->size()},
              {"kind", e.kind},
              {"text", e.text},
              {"truncated", e.truncated}};
  if (!e.warning.empty()) answer["warning"] = e.warning;
  return json_answer(200, answer);
}

}  // namespace quord
