/*
 * Answers the web tools of the daemon: it loads a page as readable text, or passes a query to the
 * search service that the request's headers select. Both paths check their input before anything
 * is sent, choose an address policy, go through fetch_url under a deadline, and turn each kind of
 * failure into its own error answer. A fetched page is converted to text and cut to size, while a
 * search answer is reduced to a common list of hits, whichever service it came from. Environment
 * settings are read once and shared by both.
 */
#include "web_tools.hpp"

#include <cmath>
#include <functional>
#include <vector>

#include "html_markdown.hpp"
#include "media_type.hpp"
#include "service.hpp"
#include "quor/text.hpp"

namespace quord {
namespace {

// Counted in code points. The refusal text in web_search spells the number out, so the two have to
// change together.
constexpr std::size_t MAX_QUERY_CHARS = 400;
constexpr int DEFAULT_RESULT_COUNT = 5;
// The refusal text for count in web_search also spells this limit out.
constexpr int MAX_RESULT_COUNT = 20;
constexpr std::size_t MAX_SNIPPET_CHARS = 400;
constexpr std::chrono::milliseconds FETCH_DEADLINE{20000};
constexpr std::chrono::milliseconds SEARCH_DEADLINE{15000};

// The overridden marks matter beyond the addresses: a search address set in the environment is
// fetched under OwnerChosen, a built-in one under PublicOnly.
struct WebSettings {
  bool allow_loopback = false;
  std::string brave_url = BRAVE_SEARCH_URL;
  bool brave_overridden = false;
  std::string jina_url = JINA_SEARCH_URL;
  bool jina_overridden = false;
};

const WebSettings& settings() {
  // Initialised on the first call and only then, with other threads waiting for it, so a later
  // change of the environment has no effect until the daemon restarts.
  static const WebSettings s = [] {
    WebSettings w;
    auto flag = quor::text::env_text("QUOR_WEB_ALLOW_LOOPBACK");
    // Only "1", with or without spaces around it, turns this on; "true" or "yes" leaves it off.
    w.allow_loopback = flag && quor::text::trim(*flag) == "1";
    // An empty variable counts as unset and keeps the built-in address and its stricter policy.
    if (auto v = quor::text::env_text("QUOR_BRAVE_SEARCH_URL"); v && !v->empty()) {
      w.brave_url = *v;
      w.brave_overridden = true;
    }
    if (auto v = quor::text::env_text("QUOR_JINA_SEARCH_URL"); v && !v->empty()) {
      w.jina_url = *v;
      w.jina_overridden = true;
    }
    return w;
  }();
  return s;
}

Response policy_refusal(const std::string& message) {
  return json_answer(403, Json{{"error", message}, {"code", "POLICY_DENIED"}, {"isError", true}, {"denied", true}});
}

std::string cut(const std::string& text, std::size_t limit) { return quor::text::cut_with_ellipsis(text, limit); }

// Whole seconds, rounded down: 20000 ms gives "20", 1500 ms would give "1".
std::string seconds(std::chrono::milliseconds ms) { return std::to_string(ms.count() / 1000); }

// Appends to a query the base already has: "/s" with "q=a" gives "/s?q=a", and "/s?k=1" gives
// "/s?k=1&q=a". The query must already be encoded.
std::string with_query(const std::string& base, const std::string& query) {
  return base + (base.find('?') == std::string::npos ? "?" : "&") + query;
}

// --- web_fetch ------------------------------------------------------------------------------------------

enum class BodyKind { Html, Text, Binary };

// A declared type wins over the bytes: a body sent as an image stays Binary even if it reads as
// text. Only a missing type or application/octet-stream leads to a look at the content.
BodyKind body_kind(const std::string& mime, const std::string& body) {
  if (is_html_media(mime)) return BodyKind::Html;
  if (is_text_media(mime)) return BodyKind::Text;
  if (!mime.empty() && mime != "application/octet-stream") return BodyKind::Binary;
  // No useful type: the bytes decide.
  std::string head = body.substr(0, 512);
  // Skips white space and the three bytes of a UTF-8 byte order mark, in whatever order they come,
  // so that the markup test sees the first real character.
  std::size_t at = head.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
  // 15 bytes are enough for the longest prefix tested, "<!doctype html", which has 14.
  std::string start = at == std::string::npos ? "" : quor::text::ascii_lower(head.substr(at, 15));
  if (start.rfind("<!doctype html", 0) == 0 || start.rfind("<html", 0) == 0) return BodyKind::Html;
  // Judged by the first 64 KiB only. An empty body without a useful type is Binary, which
  // web_fetch answers with 415.
  return looks_like_utf8_text(body.substr(0, 65536)) && !body.empty() ? BodyKind::Text : BodyKind::Binary;
}

std::string url_problem_text(UrlProblem p) {
  switch (p) {
    case UrlProblem::NotWeb: return "web_fetch: принимаются только адреса http(s) — ничего не отправлено.";
    case UrlProblem::UserInfo:
      return "web_fetch: адрес с именем пользователя или паролем не загружается — ничего не отправлено.";
    // Both leave the switch for the general message below it, so the function has a text for None
    // as well.
    case UrlProblem::NotAbsolute:
    case UrlProblem::None: break;
  }
  return "web_fetch: url должен быть абсолютным адресом http(s) — ничего не отправлено.";
}

}  // namespace

// Puts a short head (title, address, author or type) before the page's text. Whatever is not Html
// takes the text branch, Binary included, so a caller has to turn binary bodies away first, as
// web_fetch does. `stop` is handed to the HTML conversion alone; plain text is decoded without
// asking it.
FetchedPage page_content(const std::string& url, const std::string& mime, const std::string& charset,
                         const std::string& body, const std::function<bool()>& stop) {
  FetchedPage page;
  std::string head, text;
  if (body_kind(mime, body) == BodyKind::Html) {
    PageText p = html_to_markdown(body, url, charset, stop);
    // The page is still put together after a stop; the caller has to look at this mark before
    // using it.
    page.stopped = p.stopped;
    page.title = p.title;
    if (!p.title.empty()) head += "# " + p.title + "\n";
    head += "URL: " + url + "\n";
    if (!p.author.empty()) head += "Автор: " + p.author + "\n";
    text = p.markdown.empty()
               ? "(На странице нет текста без JavaScript: её содержимое строится скриптом в браузере, а web_fetch "
                 "скрипты не выполняет.)"
               : p.markdown;
  } else {
    bool lossy = false;
    text = text_as_utf8(body, charset, lossy);
    head = "URL: " + url + "\nТип: " + (mime.empty() ? "text/plain" : mime) + "\n";
  }
  // The limit is in code points and covers the text without the head, so the finished content can
  // be somewhat longer than MAX_PAGE_CHARS.
  std::size_t chars = quor::text::code_points(text);
  if (chars > MAX_PAGE_CHARS) {
    std::u32string cps;
    quor::text::decode_utf8(text, cps);
    // Cutting the decoded form keeps a multi-byte character from being split. The notice gives the
    // full count taken before the cut.
    text = quor::text::encode_utf8(std::u32string_view(cps).substr(0, MAX_PAGE_CHARS)) +
           "\n\n…[страница обрезана: показаны первые " + std::to_string(MAX_PAGE_CHARS) + " символов из " +
           std::to_string(chars) + "]";
    page.truncated = true;
  }
  page.content = head + "\n" + text;
  return page;
}

// Takes `url` from a POST's JSON body or, for other methods, with an empty object in the body's
// place. The steps go from cheap to costly: address, fetch, status, type, conversion. Each returns
// its own error, so the conversion sees only a 2xx answer that is not binary.
Response web_fetch(const Request& req) {
  Json body = Json::object();
  if (req.method == "POST") {
    auto parsed = body_object(req);
    if (!parsed) return invalid("web_fetch: тело запроса должно быть JSON-объектом.");
    body = std::move(*parsed);
  }
  std::string raw = quor::text::trim(quor::text::lossy_utf8(text_param(req, body, "url").value_or("")));
  UrlProblem problem = UrlProblem::None;
  auto url = web_url(raw, problem);
  if (!url) return invalid(url_problem_text(problem));

  // Taken before the fetch, so loading and converting share one budget: a fetch of 18 seconds
  // leaves 2 for the conversion.
  const auto deadline = std::chrono::steady_clock::now() + FETCH_DEADLINE;
  FetchRequest fr;
  fr.url = *url;
  fr.headers = {"Accept: text/html,application/xhtml+xml,text/plain;q=0.9,*/*;q=0.5"};
  fr.policy = settings().allow_loopback ? AddressPolicy::PublicOrLoopback : AddressPolicy::PublicOnly;
  fr.deadline = FETCH_DEADLINE;
  FetchResult r = fetch_url(fr);
  // Names the address the fetch had reached, if it gives one, and otherwise the one asked for.
  const std::string& shown = r.url.empty() ? *url : r.url;
  switch (r.failure) {
    case FetchFailure::None: break;
    // The requested address already passed web_url above, so the message puts a bad one down to a
    // redirect.
    case FetchFailure::BadUrl:
      return tool_error(502, "FETCH_FAILED",
                        "web_fetch: " + *url + " перенаправляет на недопустимый адрес " +
                            quor::text::quoted_form(r.detail) + " — страница не загружена.");
    case FetchFailure::AddressRefused:
      return policy_refusal("web_fetch: адрес " + r.detail +
                            " относится к локальной или частной сети — такие страницы не загружаются. Ничего не отправлено.");
    case FetchFailure::TooManyRedirects:
      return tool_error(502, "TOO_MANY_REDIRECTS",
                        "web_fetch: " + *url + " перенаправляет больше " + std::to_string(MAX_FETCH_REDIRECTS) +
                            " раз — страница не загружена.");
    case FetchFailure::Timeout:
      return tool_error(504, "FETCH_TIMEOUT",
                        "web_fetch: " + shown + " не ответил за " + seconds(FETCH_DEADLINE) + " с — страница не загружена.");
    case FetchFailure::Network:
      return tool_error(502, "FETCH_FAILED", "web_fetch: не удалось загрузить " + shown + ": " + r.detail + ".");
  }
  // A redirect status that was not followed ends here too, since only 2xx counts as a page.
  if (r.status < 200 || r.status >= 300) {
    return tool_error(502, "HTTP_ERROR",
                      "web_fetch: " + r.url + " ответил HTTP " + std::to_string(r.status) + " — страница не получена.");
  }
  MediaType type = media_type(r.content_type);
  // The same test on the same type and bytes runs again in page_content, so both agree on what is
  // HTML.
  if (body_kind(type.mime, r.body) == BodyKind::Binary) {
    return tool_error(415, "UNSUPPORTED_CONTENT",
                      "web_fetch: " + r.url + " отдаёт " + (type.mime.empty() ? "двоичные данные" : type.mime) +
                          " — это не страница и не текст; содержимое не показано.");
  }
  // The conversion keeps to the fetch's deadline and ends when its client has gone.
  const int peer = req.peer_fd;
  FetchedPage page = page_content(r.url, type.mime, type.charset, r.body,
                                  [deadline, peer] { return std::chrono::steady_clock::now() > deadline || peer_gone(peer); });
  // Set both by a passed deadline and by a client that has gone; in the second case nobody is left
  // to read this answer.
  if (page.stopped) {
    return tool_error(504, "FETCH_TIMEOUT",
                      "web_fetch: " + r.url + " не разобрана за " + seconds(FETCH_DEADLINE) + " с — страница не показана.");
  }
  // Separate from page.truncated: this one means the download hit its byte limit, the other that
  // the text hit its character limit. Both notices can appear, and either one sets `truncated` in
  // the answer.
  if (r.truncated) {
    page.content += "\n\n…[страница больше " + std::to_string(MAX_FETCH_BYTES / (1024 * 1024)) +
                    " MiB: прочитано только её начало]";
  }
  return json_answer(200, Json{{"content", page.content},
                               {"url", r.url},
                               {"status", r.status},
                               {"contentType", type.mime},
                               {"title", page.title},
                               {"truncated", page.truncated || r.truncated}});
}

// --- web_search -----------------------------------------------------------------------------------------

namespace {

struct Hit {
  std::string title;
  std::string url;
  std::string snippet;
};

// What differs between the search services. web_search fills it in one branch per service, and
// everything after the request works from it alone.
struct Provider {
  std::string name;
  FetchRequest request;
  // The results array of the provider's answer and the members that hold a result's parts.
  std::function<const Json*(const Json&)> results;
  const char* snippet_key;
};

// Follows the keys down and returns the array at the end, or null if a step is not an object, a
// key is missing or the last value is not an array. The pointer leads into `j`, so `j` has to
// outlive it.
const Json* member(const Json& j, std::initializer_list<const char*> path) {
  const Json* at = &j;
  for (const char* key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at->is_array() ? at : nullptr;
}

// A result's member as text; titles and snippets may carry markup (<strong>, entities), addresses never do.
std::string text_of(const Json& item, const char* key, bool markup = true) {
  auto it = item.find(key);
  // A member of another type, such as a number or null, is treated as missing.
  if (it == item.end() || !it->is_string()) return {};
  std::string text = quor::text::lossy_utf8(it->get<std::string>());
  return markup ? html_fragment_text(text) : quor::text::trim(text);
}

// Gives nothing only for a 2xx answer, whose body can then be parsed. Failures of the fetch come
// first, as they leave no status to judge.
std::optional<Response> search_failure(const Provider& p, const FetchResult& r) {
  const std::string& name = p.name;
  switch (r.failure) {
    case FetchFailure::None: break;
    case FetchFailure::AddressRefused:
      return policy_refusal("web_search: адрес " + r.detail + " сервиса " + name +
                            " относится к локальной или частной сети — поиск не выполнен.");
    case FetchFailure::Timeout:
      return tool_error(504, "SEARCH_TIMEOUT",
                        "web_search: " + name + " не ответил за " + seconds(SEARCH_DEADLINE) + " с — поиск не выполнен.");
    case FetchFailure::BadUrl:
    case FetchFailure::TooManyRedirects:
    case FetchFailure::Network:
      return tool_error(502, "SEARCH_FAILED",
                        "web_search: " + name + " недоступен" + (r.detail.empty() ? "" : ": " + r.detail) +
                            " — поиск не выполнен.");
  }
  // This and the 429 case have to stay ahead of the general check below, which would swallow them
  // and lose the specific advice.
  if (r.status == 401 || r.status == 403) {
    return tool_error(502, "SEARCH_KEY_REJECTED",
                      "web_search: " + name + " отклонил ключ (HTTP " + std::to_string(r.status) +
                          ") — проверьте ключ в настройках поиска. Поиск не выполнен.");
  }
  if (r.status == 429) {
    return tool_error(502, "SEARCH_RATE_LIMITED",
                      "web_search: " + name + " ограничил частоту запросов (HTTP 429) — повторите позже.");
  }
  if (r.status < 200 || r.status >= 300) {
    return tool_error(502, "SEARCH_FAILED",
                      "web_search: " + name + " ответил HTTP " + std::to_string(r.status) + " — поиск не выполнен.");
  }
  return std::nullopt;
}

Response provider_required() {
  return tool_error(400, "SEARCH_PROVIDER_REQUIRED",
                    "web_search: поисковый сервис не выбран — в этом демоне нет собственного поиска. Выберите Brave, "
                    "SearXNG или Jina в настройках поиска и укажите ключ или адрес сервиса. Поиск не выполнен.");
}

}  // namespace

// The query and count are checked before a service is chosen, so a bad request is refused without
// contacting anyone. From there one path serves each service: fetch, parse, collect hits, then
// write them both as text for reading and as a JSON list.
Response web_search(const Request& req) {
  auto parsed = body_object(req);
  if (!parsed) return invalid("web_search: тело запроса должно быть JSON-объектом.");
  const Json& body = *parsed;
  std::string query;
  // A query that is not a string is handled as an empty one.
  if (auto q = body.find("query"); q != body.end() && q->is_string()) {
    query = quor::text::trim(quor::text::lossy_utf8(q->get<std::string>()));
  }
  if (query.empty()) return invalid("web_search: укажите непустой query — поиск не выполнен, запрос никуда не отправлен.");
  std::size_t length = quor::text::code_points(query);
  if (length > MAX_QUERY_CHARS) {
    return invalid("web_search: query длиннее 400 символов (" + std::to_string(length) + ") — поиск не выполнен.");
  }
  int count = DEFAULT_RESULT_COUNT;
  if (auto c = body.find("count"); c != body.end() && !c->is_null()) {
    // NAN stands in for a value that is not a number. Every comparison with it is false, so the
    // negated test below refuses it: 5 and 5.0 pass, while 2.5, 0, 21 and "5" do not. A null count
    // keeps the default.
    double v = c->is_number() ? c->get<double>() : NAN;
    if (!(v >= 1 && v <= MAX_RESULT_COUNT && v == std::floor(v))) {
      return invalid("web_search: count должен быть целым числом от 1 до 20 — поиск не выполнен.");
    }
    count = static_cast<int>(v);
  }

  const WebSettings& s = settings();
  const std::string q = url_encode(query);
  Provider p;
  // The first header present decides, in the order Brave, SearXNG, Jina. A bad value in it ends
  // the search and does not fall through to the next service.
  if (const std::string* key = req.header("x-quor-brave-key")) {
    // The key becomes part of a header line, so characters a header value cannot hold are refused
    // before it is built.
    if (!is_header_value(*key)) return invalid("web_search: ключ Brave содержит недопустимые символы — поиск не выполнен.");
    p.name = "Brave";
    p.request.url = with_query(s.brave_url, "q=" + q + "&count=" + std::to_string(count));
    p.request.headers = {"Accept: application/json", "X-Subscription-Token: " + *key};
    p.request.policy = s.brave_overridden ? AddressPolicy::OwnerChosen : AddressPolicy::PublicOnly;
    p.results = [](const Json& j) { return member(j, {"web", "results"}); };
    p.snippet_key = "description";
  } else if (const std::string* address = req.header("x-quor-searxng-url")) {
    UrlProblem problem = UrlProblem::None;
    auto base = web_url(quor::text::trim(quor::text::lossy_utf8(*address)), problem);
    if (!base) {
      return invalid("web_search: адрес SearXNG должен быть адресом http(s) без имени пользователя и пароля — поиск не выполнен.");
    }
    while (!base->empty() && base->back() == '/') base->pop_back();
    p.name = "SearXNG";
    // The base has lost its trailing slashes by now, so "/sx//" gives "/sx/search" with a single
    // slash.
    p.request.url = *base + "/search?q=" + q + "&format=json";
    p.request.headers = {"Accept: application/json"};
    p.request.policy = AddressPolicy::OwnerChosen;  // the owner's own server, often on this machine or the home network
    p.results = [](const Json& j) { return member(j, {"results"}); };
    p.snippet_key = "content";
  } else if (const std::string* key = req.header("x-quor-jina-key")) {
    if (!is_header_value(*key)) return invalid("web_search: ключ Jina содержит недопустимые символы — поиск не выполнен.");
    p.name = "Jina";
    // No count is sent here, nor to SearXNG; the loop over the results applies it.
    p.request.url = with_query(s.jina_url, "q=" + q);
    p.request.headers = {"Accept: application/json", "Authorization: Bearer " + *key};
    p.request.policy = s.jina_overridden ? AddressPolicy::OwnerChosen : AddressPolicy::PublicOnly;
    p.results = [](const Json& j) { return member(j, {"data"}); };
    p.snippet_key = "description";
  } else {
    return provider_required();
  }
  p.request.deadline = SEARCH_DEADLINE;
  FetchResult r = fetch_url(p.request);
  if (auto failed = search_failure(p, r)) return *failed;
  std::string why;
  Json answer = parse_json_text(quor::text::lossy_utf8(r.body), &why);
  if (why == JSON_TOO_DEEP_TEXT) {
    return tool_error(502, "SEARCH_FAILED", "web_search: " + p.name + " вернул JSON глубже 512 уровней — поиск не выполнен.");
  }
  // A truncated answer is refused even if what arrived happens to parse. The items point into
  // `answer`, which has to stay alive through the loop.
  const Json* items = answer.is_discarded() || r.truncated ? nullptr : p.results(answer);
  if (items == nullptr) {
    return tool_error(502, "SEARCH_FAILED", "web_search: " + p.name + " вернул ответ не по формату — поиск не выполнен.");
  }
  std::vector<Hit> hits;
  for (const Json& item : *items) {
    // Counts the hits kept, not the items seen: with count 5 and seven items, two of them without
    // an address, all five usable ones are returned.
    if (static_cast<int>(hits.size()) == count) break;
    if (!item.is_object()) continue;
    Hit h{text_of(item, "title"), text_of(item, "url", false), text_of(item, p.snippet_key)};
    // Falls back to "content" when the service's own snippet member is empty or missing; the test
    // avoids reading the same member twice.
    if (h.snippet.empty() && std::string(p.snippet_key) != "content") h.snippet = text_of(item, "content");
    if (h.url.empty()) continue;
    hits.push_back(std::move(h));
  }
  Json results = Json::array();
  std::string content;
  if (hits.empty()) {
    // Finding nothing is a successful answer: status 200 with an empty results array.
    content = "По запросу «" + query + "» ничего не найдено (" + p.name + ").";
  } else {
    content = "Результаты поиска по запросу «" + query + "» (" + p.name + "):\n";
    for (std::size_t i = 0; i < hits.size(); ++i) {
      const Hit& h = hits[i];
      // The shortened snippet goes into both the text and the JSON list, so the two never differ.
      std::string snippet = cut(h.snippet, MAX_SNIPPET_CHARS);
      // In the text the address replaces a missing title; the JSON title stays empty.
      content += "\n" + std::to_string(i + 1) + ". " + (h.title.empty() ? h.url : h.title) + "\n   " + h.url;
      if (!snippet.empty()) content += "\n   " + snippet;
      results.push_back(Json{{"title", h.title}, {"url", h.url}, {"snippet", snippet}});
    }
  }
  return json_answer(200, Json{{"content", content}, {"provider", p.name}, {"results", results}});
}

// Answers 501 whatever the request holds, and points to the two tools that can do the job instead.
Response docs_search(const Request&) {
  return tool_error(501, "DOCS_SEARCH_UNAVAILABLE",
                    "docs_search: сервис поиска по документации недоступен в этом демоне — поиск не выполнен. Найдите "
                    "документацию через web_search и прочитайте её страницу через web_fetch.");
}

}  // namespace quord
