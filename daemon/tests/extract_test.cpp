// Attachments: the text of text, PDF and DOCX files (made here, not committed), what other files get, and
// the extraction endpoint of the real daemon with its limits.

#include <cstdio>

#include "daemon_fixture.hpp"
#include "extract.hpp"

namespace {

using namespace quord_test;

// A PDF with one line of Helvetica text per page, its cross-reference table counted out.
std::string pdf_with_pages(const std::vector<std::string>& lines) {
  // Objects 1 to 3 are the catalog, the page tree and the shared font, so page i is object 4 + 2i
  // and its content stream 5 + 2i. For two lines the pages are 4 and 6, the streams 5 and 7. The
  // push order below must keep to this numbering.
  const std::size_t n = lines.size();
  std::vector<std::string> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (std::size_t i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < n; ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 200] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
    // The line goes unescaped into a PDF literal string, so it must not hold a backslash or an
    // unpaired parenthesis.
    std::string stream = "BT /F1 18 Tf 20 100 Td (" + lines[i] + ") Tj ET";
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the object is appended, because the cross-reference table points
    // at the first byte of "N 0 obj".
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  // The count is one more than the objects because entry 0 is the head of the free list. Two pages
  // make seven objects and a count of 8, which /Size repeats.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    char entry[32];
    // A cross-reference entry must be exactly 20 bytes: ten digits, a space, five digits, a space,
    // the letter, a space and the newline.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// A DOCX archive holding `document_xml` as word/document.xml.
std::string docx_with(const std::string& document_xml) {
  return zip_archive({{"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>"}, {"word/document.xml", document_xml}});
}

// Each paragraph tries one rule: two runs join without a gap, a tab and a break become \t and \n,
// deleted text and field instructions are left out, and a table cell gives a line of its own. The
// empty last paragraph must leave no trailing newline.
const char* WORD = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>
<w:p><w:r><w:t>Отчёт</w:t></w:r><w:r><w:t xml:space="preserve"> за май</w:t></w:r></w:p>
<w:p><w:r><w:t>Итог:</w:t><w:tab/><w:t>42</w:t><w:br/><w:t>вторая строка</w:t></w:r></w:p>
<w:p><w:del><w:r><w:delText>удалено</w:delText></w:r></w:del><w:r><w:instrText>PAGE</w:instrText><w:t>после правки</w:t></w:r></w:p>
<w:tbl><w:tr><w:tc><w:p><w:r><w:t>ячейка</w:t></w:r></w:p></w:tc></w:tr></w:tbl>
<w:p/>
</w:body></w:document>)";

TEST(Extract, TextPdfAndDocxGiveTheirTextAndOtherFilesOnlyAWarning) {
  quord::Extracted pdf = quord::extract_document("scan.pdf", "application/pdf", pdf_with_pages({"Hello PDF", "Second page"}));
  EXPECT_EQ(pdf.kind, "pdf");
  // Pages are separated by an empty line.
  EXPECT_EQ(pdf.text, "Hello PDF\n\nSecond page");
  EXPECT_EQ(pdf.warning, "");

  quord::Extracted docx = quord::extract_document(
      "report.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", docx_with(WORD));
  EXPECT_EQ(docx.kind, "docx");
  EXPECT_EQ(docx.text, "Отчёт за май\nИтог:\t42\nвторая строка\nпосле правки\nячейка");

  // The bytes are a std::string, since two of the inputs contain NUL bytes.
  struct Case {
    const char* name;
    const char* mime;
    std::string bytes;
    const char* kind;
    std::string text;
    bool warned;
  };
  // The kind follows the name where the MIME type is empty or generic. The byte order mark is a
  // separate literal because the f of "fn" would otherwise be read as part of the \xBF escape. The
  // UTF-16 and PNG inputs pass their lengths, 6 and 16, to keep the bytes after the first NUL. The
  // invalid byte E9 becomes U+FFFD and brings a warning, while an empty file brings none.
  const Case cases[] = {
      {"notes.md", "text/markdown", "# Заметки\n", "text", "# Заметки\n", false},
      {"main.rs", "application/octet-stream", "\xEF\xBB\xBF" "fn main() {}", "text", "fn main() {}", false},
      {"latin1.txt", "text/plain", "caf\xE9", "text", "caf\xEF\xBF\xBD", true},
      {"utf16.txt", "", std::string("\xFF\xFEh\0i\0", 6), "text", "hi", false},
      {"empty.txt", "text/plain", "", "text", "", false},
      {"photo.png", "image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "binary", "", true},
      {"broken.pdf", "application/pdf", "%PDF-1.4 not really", "pdf", "", true},
      {"broken.docx", "", "PK\x03\x04 not an archive", "docx", "", true},
      {"nothing.docx", "", docx_with("<?xml version=\"1.0\"?><other/>"), "docx", "", true},
  };
  for (const auto& c : cases) {
    quord::Extracted e = quord::extract_document(c.name, c.mime, c.bytes);
    EXPECT_EQ(e.kind, c.kind) << c.name;
    EXPECT_EQ(e.text, c.text) << c.name;
    EXPECT_EQ(!e.warning.empty(), c.warned) << c.name << ": " << e.warning;
    EXPECT_FALSE(e.truncated) << c.name;
  }

  // The limit is filled with one-byte letters, so the size in bytes equals the count of characters
  // and the two Cyrillic letters are exactly what gets cut.
  quord::Extracted big = quord::extract_document("big.txt", "text/plain", std::string(quord::MAX_EXTRACTED_CHARS, 'a') + "ёж");
  EXPECT_TRUE(big.truncated);
  EXPECT_EQ(big.text.size(), quord::MAX_EXTRACTED_CHARS);
}

TEST(Extract, ADocxWithADocumentTypeDeclarationIsNotExpanded) {
  // Expanded, &b; would be four times ten letters. The expected result is no text at all plus a
  // warning, not the 40 letters.
  const std::string bomb = R"(<?xml version="1.0"?><!DOCTYPE w:document [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]>
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>&b;</w:t></w:r></w:p></w:body></w:document>)";
  quord::Extracted e = quord::extract_document("x.docx", "", docx_with(bomb));
  EXPECT_EQ(e.text, "");
  EXPECT_NE(e.warning, "");
}

TEST_F(Daemon, TheExtractionEndpointAnswersThePagesShapeWithinItsLimits) {
  auto extract = [&](const Json& body, bool token = true) { return send("POST", "/context/extract", body, token); };
  const std::string docx = docx_with(WORD);
  Answer a = extract(Json{{"name", "отчёт.docx"}, {"mimeType", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
                          {"size", docx.size()}, {"data", base64(docx)}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  // The whole body is compared, so a clean extraction must also carry no "warning" key.
  EXPECT_EQ(a.body, Json({{"name", "отчёт.docx"},
                          {"mimeType", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
                          {"size", docx.size()},
                          {"kind", "docx"},
                          {"text", "Отчёт за май\nИтог:\t42\nвторая строка\nпосле правки\nячейка"},
                          {"truncated", false}}));

  Answer image = extract(Json{{"name", "a.png"}, {"mimeType", "image/png"}, {"size", 4}, {"data", base64("\x89PNG")}});
  EXPECT_EQ(image.body["kind"], "binary");
  EXPECT_EQ(image.body["text"], "");
  EXPECT_TRUE(image.body.contains("warning"));

  // The largest file the page sends passes the request's own size limit.
  const std::string largest(quord::MAX_ATTACHMENT_BYTES, 'a');
  // Base64 makes the body about a third larger than the file, so the request limit has to lie
  // above the attachment limit. The text is cut, yet "size" still reports the full file.
  Answer full = extract(Json{{"name", "big.log"}, {"mimeType", "text/plain"}, {"size", largest.size()}, {"data", base64(largest)}});
  ASSERT_EQ(full.status, 200) << full.body.dump().substr(0, 300);
  EXPECT_EQ(full.body["truncated"], true);
  EXPECT_EQ(full.body["size"], largest.size());

  struct Refused {
    Json body;
    int status;
    const char* error;
  };
  // A stated size must match the decoded bytes: 9 against the three of "abc" is refused. One byte
  // over the largest attachment gives 413, while the same content without it passed above.
  const Refused refused[] = {
      {Json{{"name", "a.txt"}, {"data", "***"}}, 400, "Содержимое файла «a.txt» не в формате base64."},
      {Json{{"name", "a.txt"}, {"size", 9}, {"data", base64("abc")}}, 400,
       "Файл «a.txt» повреждён при передаче: размер не совпадает с содержимым."},
      {Json{{"name", "a.txt"}}, 400, "Нет содержимого файла «a.txt»."},
      {Json{{"data", base64("abc")}}, 400, "Не указано имя файла."},
      {Json{{"name", "big.bin"}, {"data", base64(largest + "b")}}, 413, "Файл «big.bin» больше 10 МБ"},
  };
  for (const auto& c : refused) {
    Answer r = extract(c.body);
    EXPECT_EQ(r.status, c.status) << c.error;
    EXPECT_EQ(r.body["error"], c.error);
  }
  EXPECT_EQ(extract(Json{{"name", "a.txt"}, {"data", base64("abc")}}, false).status, 401);
}

}  // namespace

namespace {

using namespace quord_test;

// The peak resident size of a process in KiB (VmHWM).
long peak_kib(pid_t pid) {
  std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
  std::size_t at = status.find("VmHWM:");
  // The 6 is the length of "VmHWM:". atol skips the blanks and stops at the unit; -1 means the
  // line was not found.
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// A small archive that unpacks to tens of MiB of empty paragraphs is read as a stream: four at once add well
// under 256 MiB to the daemon, and the text before them is found.
TEST_F(Daemon, FourDocxOfMillionsOfEmptyParagraphsAtOnceStayUnder256MiB) {
  std::string xml = R"(<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)"
                    "<w:p><w:r><w:t>начало</w:t></w:r></w:p>";
  // Ten million tags of six bytes are about 57 MiB of XML. Four whole copies would take about 229
  // MiB, so the 256 MiB bound leaves almost nothing for a node per paragraph.
  for (int i = 0; i < 10'000'000; ++i) xml += "<w:p/>";
  xml += "</w:body></w:document>";
  const std::string docx = docx_with(xml);
  xml.clear();
  xml.shrink_to_fit();
  ASSERT_LT(docx.size(), 200u * 1024) << "the archive is small";
  const Json body{{"name", "пустой.docx"}, {"size", docx.size()}, {"data", base64(docx)}};
  // This mark never falls while the process lives, so the later difference is how far the four
  // requests raised the peak.
  const long before = peak_kib(child_->pid());
  ASSERT_GT(before, 0);
  std::vector<std::thread> callers;
  // The vector has its full size before the threads start, so each one writes its own element and
  // nothing is reallocated under them.
  std::vector<Answer> answers(4);
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop changes it while the threads run. No ASSERT may
    // stand between here and the joins: its early return would destroy joinable threads and end
    // the test process.
    callers.emplace_back([&, i] { answers[static_cast<std::size_t>(i)] = send("POST", "/context/extract", body, true, std::nullopt, 60s); });
  }
  for (auto& t : callers) t.join();
  for (const Answer& a : answers) {
    EXPECT_EQ(a.status, 200) << a.body.dump().substr(0, 300);
    EXPECT_EQ(a.body["text"], "начало") << a.body.dump().substr(0, 300);
  }
  EXPECT_LT(peak_kib(child_->pid()) - before, 256 * 1024);
}

}  // namespace
