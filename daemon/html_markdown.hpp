#pragma once
// The main content of an HTML page as Markdown (libxml2's HTML parser): headings, paragraphs, lists, tables,
// code and links; scripts, styles, menus, side bars, footers, forms and cookie or advert boxes left out.

#include <functional>
#include <string>
#include <string_view>

namespace quord {

struct PageText {
  std::string title;
  std::string author;
  std::string markdown;  // the content without the title line; empty when the page has no text of its own
  bool stopped = false;  // `stop` said so before the page was done; `markdown` is then empty
};

// `url` resolves relative links; `charset` is the one the server named (empty: read it from the page).
// `stop`, asked now and then while the page is walked, ends the work early (a deadline, a client gone).
PageText html_to_markdown(std::string_view html, const std::string& url, const std::string& charset,
                          const std::function<bool()>& stop = {});

// libxml2's global set-up, done once before the first document of any thread.
void init_xml_parser();

// The plain text of a fragment of HTML (a search snippet with <strong> and entities), white space folded.
std::string html_fragment_text(std::string_view html);

}  // namespace quord
