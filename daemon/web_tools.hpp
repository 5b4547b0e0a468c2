#pragma once
// The web tools of the tool service: a page read as Markdown (web_fetch) and a web search through the
// provider the page names in its headers (web_search). Documentation search has no service here.
//
// Settings, from the environment:
//   QUOR_WEB_ALLOW_LOOPBACK=1   web_fetch may also read pages on this machine (the daemon's own tests)
//   QUOR_BRAVE_SEARCH_URL       the Brave Search API endpoint (default BRAVE_SEARCH_URL)
//   QUOR_JINA_SEARCH_URL        the Jina search endpoint (default JINA_SEARCH_URL)

#include <functional>
#include <string>

#include "fetcher.hpp"
#include "http.hpp"

namespace quord {

inline constexpr const char* BRAVE_SEARCH_URL = "https://api.search.brave.com/res/v1/web/search";
inline constexpr const char* JINA_SEARCH_URL = "https://s.jina.ai/";
// The Markdown of one page is cut here; the agent reads the start of a huge page, not all of it.
inline constexpr std::size_t MAX_PAGE_CHARS = 100000;

// GET /tools/web_fetch?url=… (or POST with `url` in the body).
Response web_fetch(const Request& req);
// POST /tools/web_search: `query`, `count`; the provider from x-quor-brave-key, x-quor-searxng-url or x-quor-jina-key.
Response web_search(const Request& req);
// POST /tools/docs_search: always a refusal, since no documentation service stands behind this daemon.
Response docs_search(const Request& req);

// The tool's text for a fetched page or text file (title, address, author, then the content); pure, for tests.
struct FetchedPage {
  std::string content;
  std::string title;
  bool truncated = false;
  bool stopped = false;  // `stop` ended the conversion before it was done
};
FetchedPage page_content(const std::string& url, const std::string& mime, const std::string& charset,
                         const std::string& body, const std::function<bool()>& stop = {});

}  // namespace quord
