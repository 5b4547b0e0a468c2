#include "extract.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>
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
  return n.size() > ext.size() && n.compare(n.size() - ext.size(), ext.size(), ext) == 0;
}

// --- PDF ------------------------------------------------------------------------------------------------

void quiet(const std::string&, void*) {}

Extracted pdf_text(const std::string& bytes) {
  // poppler keeps global state of its own; one document at a time keeps it out of trouble.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  static std::once_flag once;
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
  if (quor::text::trim(quor::text::lossy_utf8(e.text)).empty()) {
    e.text.clear();
    e.warning = "В PDF нет текстового слоя (возможно, это скан) — текст не извлечён.";
  }
  return e;
}

// --- DOCX -----------------------------------------------------------------------------------------------

bool word_element(const xmlNode* n, const char* local) {
  return n->type == XML_ELEMENT_NODE && n->ns != nullptr && n->ns->href != nullptr &&
         xmlStrEqual(n->ns->href, BAD_CAST WORD_NS) && xmlStrEqual(n->name, BAD_CAST local);
}

// Paragraphs (w:p) in document order; the text of runs (w:t), tabs and breaks, no deleted text or field codes.
void word_paragraphs(const xmlNode* n, std::vector<std::string>& paragraphs, std::string* current, int depth) {
  if (depth > MAX_XML_DEPTH) return;
  for (const xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (word_element(c, "p")) {
      std::string paragraph;
      word_paragraphs(c, paragraphs, &paragraph, depth + 1);
      paragraphs.push_back(std::move(paragraph));
    } else if (word_element(c, "t")) {
      if (current == nullptr) continue;
      for (const xmlNode* t = c->children; t != nullptr; t = t->next) {
        if (t->type == XML_TEXT_NODE && t->content != nullptr) *current += reinterpret_cast<const char*>(t->content);
      }
    } else if (word_element(c, "tab")) {
      if (current != nullptr) *current += '\t';
    } else if (word_element(c, "br") || word_element(c, "cr")) {
      if (current != nullptr) *current += '\n';
    } else if (!word_element(c, "delText") && !word_element(c, "instrText")) {
      word_paragraphs(c, paragraphs, current, depth + 1);
    }
  }
}

struct ZipDeleter {
  void operator()(zip_t* z) const { zip_discard(z); }
};

bool read_document_xml(const std::string& bytes, std::string& xml, std::string& why) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (src == nullptr) {
    why = "архив не открывается";
    return false;
  }
  std::unique_ptr<zip_t, ZipDeleter> za(zip_open_from_source(src, ZIP_RDONLY, &err));
  if (!za) {
    zip_source_free(src);
    why = "это не архив DOCX";
    return false;
  }
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(za.get(), "word/document.xml", 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
    why = "в архиве нет word/document.xml";
    return false;
  }
  if (st.size > MAX_DOCX_XML_BYTES) {
    why = "текст документа слишком велик";
    return false;
  }
  zip_file_t* f = zip_fopen(za.get(), "word/document.xml", 0);
  if (f == nullptr) {
    why = "word/document.xml не читается";
    return false;
  }
  xml.resize(static_cast<std::size_t>(st.size));
  zip_int64_t got = zip_fread(f, xml.data(), st.size);
  zip_fclose(f);
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) {
    why = "word/document.xml повреждён";
    return false;
  }
  return true;
}

Extracted docx_text(const std::string& bytes) {
  Extracted e{"docx", "", false, ""};
  std::string xml, why;
  if (!read_document_xml(bytes, xml, why)) {
    e.warning = "Не удалось прочитать DOCX: " + why + " — текст не извлечён.";
    return e;
  }
  init_xml_parser();
  // No entity substitution and no network: the document's own markup is all that is read.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "document.xml", nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeDoc);
  if (!doc || doc->intSubset != nullptr || xmlDocGetRootElement(doc.get()) == nullptr) {
    e.warning = "Не удалось прочитать DOCX: word/document.xml повреждён — текст не извлечён.";
    return e;
  }
  std::vector<std::string> paragraphs;
  word_paragraphs(xmlDocGetRootElement(doc.get()), paragraphs, nullptr, 0);
  while (!paragraphs.empty() && paragraphs.back().empty()) paragraphs.pop_back();
  for (std::size_t i = 0; i < paragraphs.size(); ++i) e.text += (i ? "\n" : "") + paragraphs[i];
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
  e.text = text_as_utf8(bytes, utf16_bom(bytes) ? "utf-16" : charset, lossy);
  if (lossy) e.warning = "Файл не в кодировке UTF-8: нечитаемые байты заменены знаком «\xEF\xBF\xBD».";
  return e;
}

void cap(Extracted& e) {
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
  if (auto m = body.find("mimeType"); m != body.end() && m->is_string() && !m->get<std::string>().empty()) {
    mime = m->get<std::string>();
  }
  auto data = body.find("data");
  if (data == body.end() || !data->is_string()) return refused(400, "Нет содержимого файла «" + name + "».");
  const std::string& encoded = data->get_ref<const std::string&>();
  if (encoded.size() / 4 * 3 > MAX_ATTACHMENT_BYTES + 3) return refused(413, "Файл «" + name + "» больше 10 МБ");
  auto bytes = base64_decode(encoded);
  if (!bytes) return refused(400, "Содержимое файла «" + name + "» не в формате base64.");
  if (bytes->size() > MAX_ATTACHMENT_BYTES) return refused(413, "Файл «" + name + "» больше 10 МБ");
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
