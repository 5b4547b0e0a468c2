// The web tools: which addresses a page read may reach, the page as Markdown, and web_fetch and web_search
// of the real daemon against small page and search servers on loopback.

#include <cstdlib>

#include "address_rules.hpp"
#include "daemon_fixture.hpp"
#include "fetcher.hpp"
#include "html_markdown.hpp"
#include "web_tools.hpp"
#include "../../src/sidecar/tests/helpers.hpp"

namespace {

using namespace quord_test;
using quord::AddressKind;
using quord::AddressPolicy;
using sidecar_test::ScriptedServer;

TEST(AddressRules, OnlyPublicAddressesPassForPagesAndTheOwnersServerMayBeLocal) {
  struct Case {
    const char* ip;
    AddressKind kind;
  };
  const Case cases[] = {
      {"127.0.0.1", AddressKind::Loopback},      {"127.255.1.2", AddressKind::Loopback},
      {"::1", AddressKind::Loopback},            {"[::1]", AddressKind::Loopback},
      {"10.0.0.1", AddressKind::Private},        {"10.255.255.255", AddressKind::Private},
      {"172.16.0.1", AddressKind::Private},      {"172.31.255.254", AddressKind::Private},
      {"172.32.0.1", AddressKind::Public},       {"172.15.255.255", AddressKind::Public},
      {"192.168.1.1", AddressKind::Private},     {"100.64.0.1", AddressKind::Private},
      {"169.254.169.254", AddressKind::LinkLocal}, {"fe80::1", AddressKind::LinkLocal},
      {"febf::1", AddressKind::LinkLocal},       {"fc00::1", AddressKind::Private},
      {"fdff:ffff::1", AddressKind::Private},    {"::ffff:127.0.0.1", AddressKind::Reserved},
      {"::ffff:8.8.8.8", AddressKind::Reserved}, {"64:ff9b::a00:1", AddressKind::Reserved},
      {"2002:a00:1::", AddressKind::Reserved},   {"0.0.0.0", AddressKind::Unspecified},
      {"0.1.2.3", AddressKind::Unspecified},     {"::", AddressKind::Unspecified},
      {"224.0.0.1", AddressKind::Multicast},     {"255.255.255.255", AddressKind::Multicast},
      {"ff02::1", AddressKind::Multicast},       {"192.0.2.10", AddressKind::Reserved},
      {"240.0.0.1", AddressKind::Reserved},      {"8.8.8.8", AddressKind::Public},
      {"1.1.1.1", AddressKind::Public},          {"93.184.216.34", AddressKind::Public},
      {"2606:4700:4700::1111", AddressKind::Public}, {"2a00:1450:4001::1", AddressKind::Public},
  };
  for (const auto& c : cases) {
    auto kind = quord::address_kind_of(c.ip);
    // A fatal check, because the optional is dereferenced on the next line.
    ASSERT_TRUE(kind) << c.ip;
    EXPECT_EQ(*kind, c.kind) << c.ip;
    EXPECT_EQ(quord::address_allowed(*kind, AddressPolicy::PublicOnly), c.kind == AddressKind::Public) << c.ip;
  }
  EXPECT_FALSE(quord::address_kind_of("localhost"));
  EXPECT_FALSE(quord::address_kind_of("127.1"));

  // The owner's own search server may live on this machine or the home network, never on 0.0.0.0.
  EXPECT_TRUE(quord::address_allowed(AddressKind::Loopback, AddressPolicy::OwnerChosen));
  EXPECT_TRUE(quord::address_allowed(AddressKind::Private, AddressPolicy::OwnerChosen));
  EXPECT_FALSE(quord::address_allowed(AddressKind::Unspecified, AddressPolicy::OwnerChosen));
  EXPECT_FALSE(quord::address_allowed(AddressKind::Reserved, AddressPolicy::OwnerChosen));
  // PublicOrLoopback is narrower than OwnerChosen: it adds this machine but not the private
  // network.
  EXPECT_TRUE(quord::address_allowed(AddressKind::Loopback, AddressPolicy::PublicOrLoopback));
  EXPECT_FALSE(quord::address_allowed(AddressKind::Private, AddressPolicy::PublicOrLoopback));
}

TEST(WebUrl, OnlyAbsoluteWebAddressesWithoutUserInfo) {
  using quord::UrlProblem;
  struct Case {
    const char* text;
    UrlProblem problem;
  };
  // The scheme is compared without regard to case. "javascript:alert(1)" has a scheme but no "//"
  // and host, so it is NotAbsolute, whereas ftp and file addresses have the absolute form and fail
  // as NotWeb. A user name is refused with or without a password. A space in the host or a newline
  // at the end makes the text NotAbsolute; neither is trimmed away.
  const Case cases[] = {
      {"https://example.com/a?b=1", UrlProblem::None}, {"HTTP://Example.com", UrlProblem::None},
      {"ftp://example.com/", UrlProblem::NotWeb},      {"file:///etc/passwd", UrlProblem::NotWeb},
      {"javascript:alert(1)", UrlProblem::NotAbsolute}, {"https://user:pw@example.com/", UrlProblem::UserInfo},
      {"https://user@example.com/", UrlProblem::UserInfo}, {"example.com/page", UrlProblem::NotAbsolute},
      {"/relative", UrlProblem::NotAbsolute},          {"https://exa mple.com/", UrlProblem::NotAbsolute},
      {"https://example.com/\n", UrlProblem::NotAbsolute}, {"", UrlProblem::NotAbsolute},
  };
  for (const auto& c : cases) {
    UrlProblem p = UrlProblem::None;
    auto url = quord::web_url(c.text, p);
    // The reason and the result must agree: a URL comes back exactly when the problem is None.
    EXPECT_EQ(p, c.problem) << c.text;
    EXPECT_EQ(url.has_value(), c.problem == UrlProblem::None) << c.text;
  }
}

// One page holding the cases the converter has to tell apart: menus, a cookie notice, a form and
// hidden blocks around the text, uneven whitespace, a nested list, a cell with a pipe in it, a row
// one cell short, and links that lead nowhere useful.
const char* FIXTURE_PAGE = R"html(<!doctype html>
<html><head><title>Заметки &amp; примеры</title><meta name="author" content="Анна">
<base href="https://docs.example.org/guide/">
<script>document.write("скрипт")</script><style>body { color: red }</style></head>
<body>
<header><nav><a href="/">Главная</a> <a href="/blog">Блог</a></nav></header>
<div class="cookie-notice">Мы используем cookies. <button>OK</button></div>
<main>
  <h1>Установка</h1>
  <p>Сначала   прочитайте
     <a href="start.html">введение</a>, затем <b>соберите</b> проект<br>командой <code>make</code>.</p>
  <ul><li>Linux</li><li>macOS<ol><li>Intel</li><li>Apple</li></ol></li></ul>
  <table><thead><tr><th>Опция</th><th>Значение</th></tr></thead>
         <tbody><tr><td>-j</td><td>потоки | ядра</td></tr><tr><td>-k</td></tr></tbody></table>
  <pre class="language-sh">make -j4
make test</pre>
  <blockquote><p>Важно: <em>без</em> sudo.</p></blockquote>
  <p><a href="javascript:void(0)">ничего</a> <a href="#top">наверх</a> <img src="/i.png" alt="Схема"></p>
  <form><input name="q"><button>Искать</button></form>
  <div hidden>скрытое</div><div style="display: none">невидимое</div>
</main>
<aside>Похожие статьи</aside>
<footer>© 2026</footer>
</body></html>)html";

TEST(HtmlMarkdown, TheMainContentAsMarkdownWithoutMenusScriptsAndBoxes) {
  quord::PageText page = quord::html_to_markdown(FIXTURE_PAGE, "https://docs.example.org/guide/install", "");
  EXPECT_EQ(page.title, "Заметки & примеры");
  EXPECT_EQ(page.author, "Анна");
  // Runs of whitespace collapse to one space, while <br> stays a line break. Links to javascript:
  // and to "#top" keep only their words, and the other addresses become absolute. The pipe inside
  // a cell is escaped so that it can't open a new column, and the short row is filled up to two
  // cells. The class "language-sh" becomes the label of the code fence.
  EXPECT_EQ(page.markdown,
            "# Установка\n\n"
            "Сначала прочитайте [введение](https://docs.example.org/guide/start.html), затем **соберите** проект\n"
            "командой `make`.\n\n"
            "- Linux\n"
            "- macOS\n"
            "  1. Intel\n"
            "  2. Apple\n\n"
            "| Опция | Значение |\n"
            "| --- | --- |\n"
            "| -j | потоки \\| ядра |\n"
            "| -k |  |\n\n"
            "```sh\nmake -j4\nmake test\n```\n\n"
            "> Важно: *без* sudo.\n\n"
            "ничего наверх ![Схема](https://docs.example.org/i.png)");
}

TEST(HtmlMarkdown, PagesWithoutMainReadTheirBodyAndScriptBuiltPagesHaveNoText) {
  // The outer div has text of its own before the inner one, so the two must come out as separate
  // paragraphs. The table has no header cells, and its text is read as plain blocks instead of a
  // Markdown table.
  quord::PageText plain = quord::html_to_markdown(
      "<html><body><div>Первый<div>Второй</div></div><table><tr><td><p>Раскладка</p></td></tr></table></body></html>",
      "http://example.com/", "");
  EXPECT_EQ(plain.markdown, "Первый\n\nВторой\n\nРаскладка") << "a layout table is read as the blocks it holds";

  // The noscript text doesn't count as content either; otherwise the page would seem to hold
  // something worth reading.
  quord::PageText built = quord::html_to_markdown(
      "<html><head><title>App</title></head><body><div id=\"root\"></div><script>render()</script>"
      "<noscript>Включите JavaScript</noscript></body></html>",
      "http://example.com/", "");
  EXPECT_EQ(built.title, "App");
  EXPECT_EQ(built.markdown, "");
  // At this level an empty conversion is not passed on as an empty page: the content says that the
  // page is built by a script.
  quord::FetchedPage shown = quord::page_content("http://example.com/", "text/html", "", "<body><script>x()</script></body>");
  EXPECT_NE(shown.content.find("строится скриптом"), std::string::npos) << shown.content;
}

// A code fence is one backtick longer than the longest run inside, found in one pass: a page of a million
// backticks converts at once instead of searching the text a million times.
TEST(HtmlMarkdown, CodeFencesOutgrowTheLongestBacktickRunAndAPageOfBackticksConvertsAtOnce) {
  // A run of four backticks needs a fence of five, while a block without any still gets the
  // minimum of three. Inline code starts from one: "a``b" needs three, with a space on each side
  // to keep the delimiter apart from the text, and "ab" needs one and no spaces.
  const std::pair<std::string, std::string> cases[] = {
      {"<pre><code>a ```` b</code></pre>", "`````\na ```` b\n`````"},
      {"<pre><code>plain</code></pre>", "```\nplain\n```"},
      {"<p><code>a``b</code></p>", "``` a``b ```"},
      {"<p><code>ab</code></p>", "`ab`"},
  };
  for (const auto& [html, want] : cases) {
    EXPECT_EQ(quord::html_to_markdown("<body>" + html + "</body>", "http://example.com/", "").markdown, want) << html;
  }
  const std::string run(1024 * 1024, '`');
  for (const std::string& html : {"<body><pre><code>" + run + "</code></pre></body>", "<body><p><code>" + run + "</code></p></body>"}) {
    std::string md = quord::html_to_markdown(html, "http://example.com/", "").markdown;
    // The opening fence must have 1048576 + 1 backticks. Only that much of the output is compared,
    // which is enough to show that the fence is longer than the run.
    EXPECT_EQ(md.substr(0, run.size() + 1), run + "`");
  }
}

TEST(HtmlMarkdown, TheConversionEndsWhenAskedToStop) {
  std::string html = "<body>";
  // Enough paragraphs for the converter to ask at least three times whether it should stop.
  for (int i = 0; i < 5000; ++i) html += "<p>paragraph <b>" + std::to_string(i) + "</b></p>";
  int asked = 0;
  // The callback says stop on its third call. A count of exactly 3 shows that the converter
  // doesn't ask again after that, and the empty Markdown shows that a half-finished text is not
  // handed out.
  quord::PageText page =
      quord::html_to_markdown(html + "</body>", "http://example.com/", "", [&] { return ++asked >= 3; });
  EXPECT_TRUE(page.stopped);
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(page.markdown.empty());
  EXPECT_FALSE(quord::html_to_markdown(html + "</body>", "http://example.com/", "").stopped);
}

TEST(HtmlMarkdown, TheServersCharsetIsReadAndAHugePageIsCut) {
  // "Привет" in windows-1251, as an older server sends it.
  const std::string cp1251 = "<html><body><p>\xCF\xF0\xE8\xE2\xE5\xF2</p></body></html>";
  EXPECT_EQ(quord::html_to_markdown(cp1251, "http://example.com/", "windows-1251").markdown, "Привет");
  // Plain text goes through the same decoding: three bytes become "При". It isn't converted to
  // Markdown, only placed under a heading with its address and type.
  EXPECT_EQ(quord::page_content("http://example.com/a.txt", "text/plain", "windows-1251", "\xCF\xF0\xE8").content,
            "URL: http://example.com/a.txt\nТип: text/plain\n\nПри");

  // Ten characters over the limit: the notice must name both the 100000 shown and the 100010 there
  // were.
  std::string big = "<html><body><p>" + std::string(quord::MAX_PAGE_CHARS + 10, 'x') + "</p></body></html>";
  quord::FetchedPage page = quord::page_content("http://example.com/", "text/html", "", big);
  EXPECT_TRUE(page.truncated);
  EXPECT_NE(page.content.find("показаны первые 100000 символов из 100010"), std::string::npos);
  // Used for short pieces of HTML such as search results: tags go and entities are decoded, with
  // no Markdown marks left for the emphasis.
  EXPECT_EQ(quord::html_fragment_text("Rust <strong>async</strong> &amp; await"), "Rust async & await");
}

// Answers an HTTP request with a status, headers and a body.
std::string answer(int status, const std::string& type, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra + "Connection: close\r\n\r\n" + body;
}

// Cuts out what stands between the first two spaces, query included: in "GET /page HTTP/1.1" these
// are at 3 and 9, so 9 - 3 - 1 = 5 characters from position 4 give "/page".
std::string request_path(const std::string& request) {
  auto sp = request.find(' ');
  return request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
}

class WebTools : public Daemon {
 protected:
  // The environment has to be ready before Daemon::SetUp(), because a child process receives its
  // variables when it is started. The two search addresses point at the local server, so no test
  // request goes to the real providers.
  void SetUp() override {
    // The other branch removes the variable instead of leaving it alone, so a value set in the
    // shell that runs the tests can't change the result.
    if (allow_loopback_) ::setenv("QUOR_WEB_ALLOW_LOOPBACK", "1", 1);
    else ::unsetenv("QUOR_WEB_ALLOW_LOOPBACK");
    ::setenv("QUOR_BRAVE_SEARCH_URL", (base() + "/brave/search").c_str(), 1);
    ::setenv("QUOR_JINA_SEARCH_URL", (base() + "/jina/").c_str(), 1);
    Daemon::SetUp();
  }
  void TearDown() override {
    // The variables belong to the whole test process, so they are removed here; otherwise tests
    // that run later would start with them.
    for (const char* name : {"QUOR_WEB_ALLOW_LOOPBACK", "QUOR_BRAVE_SEARCH_URL", "QUOR_JINA_SEARCH_URL"}) ::unsetenv(name);
    Daemon::TearDown();
  }
  // site_ is a member with an initializer, so it exists, with its port, before SetUp() asks for
  // the address.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(site_.port()); }
  // The page address is percent-encoded, so a "?" or "&" of its own stays part of the url
  // parameter.
  Answer fetch(const std::string& url, bool token = true) {
    return send("GET", "/tools/web_fetch?accessMode=read_only&url=" + quord::url_encode(url), std::nullopt, token,
                std::nullopt, 30s);
  }
  // The provider is chosen by the headers passed in `extra`; the token is added to every search,
  // so these tests never fail for want of it.
  Answer search(const Json& body, const Headers& extra) {
    Headers h = extra;
    h.emplace_back("x-quor-token", TOKEN);
    HttpResponse r = call("POST", "/tools/web_search", h, body.dump(), 30s);
    return {r.status, json(r)};
  }

  // Plays every site and provider at once and chooses the answer by path alone. Prefixes are
  // matched from the first character, so "/search?" can't catch "/brave/search?". A path nobody
  // expects gets a 500, which makes a wrongly built address show up as a failed test.
  static std::optional<std::string> serve(const std::string& request) {
    const std::string path = request_path(request);
    if (path == "/page") return answer(200, "text/html; charset=utf-8", "<title>Стр</title><main><p>Текст страницы</p></main>");
    // Reached when "/deep/" is given as the base address of a SearXNG server; the prefix match
    // allows for whatever the daemon appends to it.
    if (path.rfind("/deep/", 0) == 0) return answer(200, "application/json", std::string(70000, '[') + std::string(70000, ']'));
    if (path == "/moved") return answer(302, "text/html", "", "Location: /page\r\n");
    if (path.rfind("/loop/", 0) == 0) {
      // Each answer leads to the next number, /loop/0 to /loop/1 and so on without end, so only
      // the client's own limit can stop it. The number also makes every address new, which a check
      // for repeated addresses would not catch.
      int n = std::stoi(path.substr(6));
      return answer(301, "text/html", "", "Location: /loop/" + std::to_string(n + 1) + "\r\n");
    }
    if (path == "/to-file") return answer(302, "text/html", "", "Location: file:///etc/passwd\r\n");
    if (path == "/to-unspecified") return answer(307, "text/html", "", "Location: http://0.0.0.0:1/\r\n");
    // The length is given because the bytes contain zeros: without it the string would end at the
    // first one.
    if (path == "/image") return answer(200, "image/png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    if (path == "/notes.json") return answer(200, "application/json", "{\"a\":1}");
    if (path == "/huge") return answer(200, "text/plain", std::string(quord::MAX_FETCH_BYTES + 4096, 'y'));
    if (path == "/gone") return answer(404, "text/html", "<p>нет</p>");
    if (path.rfind("/brave/search?", 0) == 0) {
      // The key "bad" stands for one the provider rejects; any other key gets results.
      if (request.find("X-Subscription-Token: bad") != std::string::npos) return answer(401, "application/json", "{}");
      // Three results come back whatever count was asked, so the daemon has to cut the list
      // itself. "&copy=2" in the second address must survive as it is, while "&amp;" in a
      // description must be decoded: an address is not HTML text.
      return answer(200, "application/json",
                    R"({"web":{"results":[{"title":"Rust <strong>async</strong>","url":"https://rust.example/async",)"
                    R"("description":"Книга про <strong>async</strong> &amp; await"},{"title":"Tokio","url":"https://tokio.example/?a=1&copy=2",)"
                    R"("description":"Рантайм"},{"title":"третий","url":"https://third.example/","description":""}]}})");
    }
    if (path.rfind("/search?", 0) == 0) {
      // The second result has no address and must be left out of the list.
      return answer(200, "application/json",
                    R"({"results":[{"title":"SearX hit","url":"https://searx.example/1","content":"найдено"},)"
                    R"({"title":"no url"}]})");
    }
    if (path.rfind("/jina/?", 0) == 0) {
      return answer(200, "application/json", R"({"code":200,"data":[{"title":"Jina hit","url":"https://jina.example/","description":"описание"}]})");
    }
    return answer(500, "text/plain", "unexpected");
  }

  // SetUp() reads this, so a derived fixture has to change it before calling WebTools::SetUp().
  bool allow_loopback_ = true;
  ScriptedServer site_{serve};
};

TEST_F(WebTools, APageIsReadAsMarkdownAfterCheckedRedirects) {
  Answer page = fetch(base() + "/moved");
  ASSERT_EQ(page.status, 200) << page.body.dump();
  // The address shown is the one reached after the redirect, not the one asked for, and the
  // relative Location was resolved against the first address. The title becomes the heading, since
  // the page has no <h1>.
  EXPECT_EQ(page.body["content"], "# Стр\nURL: " + base() + "/page\n\nТекст страницы");
  EXPECT_EQ(page.body["url"], base() + "/page");
  EXPECT_EQ(page.body["title"], "Стр");
  EXPECT_EQ(page.body["truncated"], false);

  Answer json_text = fetch(base() + "/notes.json");
  // JSON is passed through as it is. It has no title, so the address comes first, followed by the
  // type, which the HTML page above doesn't show.
  EXPECT_EQ(json_text.body["content"], "URL: " + base() + "/notes.json\nТип: application/json\n\n{\"a\":1}");

  HttpResponse posted = call("POST", "/tools/web_fetch", {{"x-quor-token", TOKEN}},
                             Json{{"url", base() + "/page"}, {"accessMode", "read_only"}}.dump());
  EXPECT_EQ(posted.status, 200);
  EXPECT_EQ(call("POST", "/tools/web_fetch", {}, Json{{"url", base() + "/page"}}.dump()).status, 401)
      << "a POST changes nothing here, yet like every POST it needs the token";

  struct Refused {
    std::string url;
    int status;
    const char* code;
  };
  // The same fault gets a different answer depending on who made it: an ftp address from the
  // caller is a bad argument, 400, but a redirect to file: is the site's doing, 502. An address
  // that policy forbids is 403 in both positions.
  const Refused refused[] = {
      {base() + "/loop/0", 502, "TOO_MANY_REDIRECTS"}, {base() + "/image", 415, "UNSUPPORTED_CONTENT"},
      {base() + "/gone", 502, "HTTP_ERROR"},          {"ftp://127.0.0.1/", 400, "INVALID_ARGUMENT"},
      {"not a url", 400, "INVALID_ARGUMENT"},         {"http://0.0.0.0:1/", 403, "POLICY_DENIED"},
      // A redirect is checked like the first address: its scheme, then the address it connects to.
      {base() + "/to-file", 502, "FETCH_FAILED"},     {base() + "/to-unspecified", 403, "POLICY_DENIED"},
  };
  for (const auto& c : refused) {
    Answer a = fetch(c.url);
    EXPECT_EQ(a.status, c.status) << c.url << " " << a.body.dump();
    EXPECT_EQ(a.body["code"], c.code) << c.url;
    EXPECT_EQ(a.body["isError"], true) << c.url;
  }
  int loops = 0;
  // Adds 1 for each request whose path starts with "/loop/". Six are expected, /loop/0 to /loop/5:
  // the first request and five followed redirects.
  for (const std::string& r : site_.requests()) loops += request_path(r).rfind("/loop/", 0) == 0;
  EXPECT_EQ(loops, 1 + quord::MAX_FETCH_REDIRECTS) << "the sixth redirect is not followed";
}

TEST_F(WebTools, AHugeBodyStopsAtTheCapAndIsMarked) {
  Answer a = fetch(base() + "/huge");
  // Only the start of the body is printed on failure, as the body holds about 100000 characters of
  // the page.
  ASSERT_EQ(a.status, 200) << a.body.dump().substr(0, 300);
  EXPECT_EQ(a.body["truncated"], true);
  const std::string content = a.body["content"];
  // Two limits apply in turn: reading stops at MAX_FETCH_BYTES, and of what was read only the
  // first 100000 characters are shown. The content must carry a note for each of them.
  EXPECT_NE(content.find("…[страница обрезана: показаны первые 100000 символов"), std::string::npos);
  EXPECT_NE(content.find("MiB: прочитано только её начало]"), std::string::npos);
}

// A provider answering with JSON nested too deeply is a clear failure of that search, and the daemon goes on.
TEST_F(WebTools, AProvidersAnswerNestedTooDeeplyFailsTheSearchOnly) {
  // The answer opens 70000 arrays, far beyond the 512 levels named in the message. A parser that
  // calls itself for each level could run out of stack there and take the process down, hence the
  // health check afterwards.
  Answer a = search(Json{{"query", "x"}}, {{"x-quor-searxng-url", base() + "/deep/"}});
  EXPECT_EQ(a.status, 502) << a.body.dump();
  EXPECT_NE(a.body.dump().find("глубже 512 уровней"), std::string::npos) << a.body.dump();
  EXPECT_EQ(call("GET", "/health").status, 200);
}

TEST_F(WebTools, SearchGoesToTheProviderTheHeadersName) {
  Json body{{"query", "rust async"}, {"count", 2}, {"accessMode", "read_only"}};
  Answer brave = search(body, {{"x-quor-brave-key", "brave-key-1"}});
  ASSERT_EQ(brave.status, 200) << brave.body.dump();
  // Two of the three results are listed, as count asks, with tags removed and entities decoded in
  // titles and descriptions.
  EXPECT_EQ(brave.body["content"],
            "Результаты поиска по запросу «rust async» (Brave):\n\n"
            "1. Rust async\n   https://rust.example/async\n   Книга про async & await\n"
            "2. Tokio\n   https://tokio.example/?a=1&copy=2\n   Рантайм");
  auto requests = site_.requests();
  ASSERT_FALSE(requests.empty());
  // The space in the query is sent as %20, and count is passed on to the provider as well as
  // applied to its answer.
  EXPECT_EQ(request_path(requests.back()), "/brave/search?q=rust%20async&count=2");
  EXPECT_NE(requests.back().find("X-Subscription-Token: brave-key-1\r\n"), std::string::npos);

  // The base address ends in a slash here and has none in the WebToolsDefault test; both forms
  // must work, and this one must not produce "//search".
  Answer searx = search(Json{{"query", "x"}}, {{"x-quor-searxng-url", base() + "/"}});
  ASSERT_EQ(searx.status, 200) << searx.body.dump();
  EXPECT_EQ(searx.body["content"], "Результаты поиска по запросу «x» (SearXNG):\n\n1. SearX hit\n   https://searx.example/1\n   найдено");
  EXPECT_EQ(request_path(site_.requests().back()), "/search?q=x&format=json");

  Answer jina = search(Json{{"query", "x"}}, {{"x-quor-jina-key", "jk"}});
  ASSERT_EQ(jina.status, 200) << jina.body.dump();
  EXPECT_EQ(jina.body["results"][0]["url"], "https://jina.example/");
  EXPECT_NE(site_.requests().back().find("Authorization: Bearer jk\r\n"), std::string::npos);

  // The provider's 401 gets a code of its own, so a rejected key can be told apart from a search
  // that failed for other reasons.
  Answer rejected = search(body, {{"x-quor-brave-key", "bad"}});
  EXPECT_EQ(rejected.body["code"], "SEARCH_KEY_REJECTED");
  EXPECT_EQ(rejected.body["isError"], true);

  // The page's preflight for these headers must pass, or the webview never sends the search.
  HttpResponse pre = call("OPTIONS", "/tools/web_search",
                          {{"Origin", "quor://localhost"}, {"Access-Control-Request-Headers", "x-quor-searxng-url"}});
  EXPECT_NE(header(pre, "Access-Control-Allow-Headers").value_or("").find("x-quor-searxng-url"), std::string::npos);
}

TEST_F(WebTools, SearchRefusesBadArgumentsAndAMissingProviderWithoutSending) {
  // Compared with the count after all the refusals, so a request sent by any one of them would
  // show.
  const std::size_t before = site_.requests().size();
  struct Case {
    Json body;
    Headers headers;
    const char* code;
  };
  // All but the first name a provider, so there the arguments are what is refused: a query of
  // spaces only, one of 401 characters, a count of zero, one that isn't whole, and a server
  // address that isn't http.
  const Case cases[] = {
      {Json{{"query", "x"}}, {}, "SEARCH_PROVIDER_REQUIRED"},
      {Json{{"query", "   "}}, {{"x-quor-brave-key", "k"}}, "INVALID_ARGUMENT"},
      {Json{{"query", std::string(401, 'q')}}, {{"x-quor-brave-key", "k"}}, "INVALID_ARGUMENT"},
      {Json{{"query", "x"}, {"count", 0}}, {{"x-quor-brave-key", "k"}}, "INVALID_ARGUMENT"},
      {Json{{"query", "x"}, {"count", 2.5}}, {{"x-quor-brave-key", "k"}}, "INVALID_ARGUMENT"},
      {Json{{"query", "x"}}, {{"x-quor-searxng-url", "ftp://127.0.0.1/"}}, "INVALID_ARGUMENT"},
  };
  for (const auto& c : cases) {
    Answer a = search(c.body, c.headers);
    EXPECT_EQ(a.body["code"], c.code) << c.body.dump();
    EXPECT_EQ(a.body["isError"], true) << c.body.dump();
  }
  // With no provider header the error text is meant for the user: it says to choose Brave, SearXNG
  // or Jina in the search settings.
  Answer native = search(Json{{"query", "x"}}, {});
  EXPECT_NE(native.body["error"].get<std::string>().find("Выберите Brave, SearXNG или Jina в настройках поиска"),
            std::string::npos);
  EXPECT_EQ(site_.requests().size(), before) << "nothing was sent for a refused search";

  HttpResponse d = call("POST", "/tools/docs_search", {{"x-quor-token", TOKEN}}, Json{{"query", "react hooks"}}.dump());
  EXPECT_EQ(json(d)["code"], "DOCS_SEARCH_UNAVAILABLE");
  EXPECT_EQ(json(d)["isError"], true);
}

// Without the test setting a page on this machine is refused, though the owner's SearXNG there still answers.
class WebToolsDefault : public WebTools {
 protected:
  void SetUp() override {
    // Must come first: WebTools::SetUp() reads the flag to decide whether the daemon is started
    // with the loopback permission.
    allow_loopback_ = false;
    WebTools::SetUp();
  }
};

TEST_F(WebToolsDefault, LoopbackPagesAreRefusedBeforeAnythingIsSent) {
  // Three ways to name the same machine: the address itself, a name that has to be resolved, and
  // the IPv4 address in its IPv6-mapped form. Each must be refused.
  for (const std::string& url : {base() + "/page", "http://localhost:" + std::to_string(site_.port()) + "/page",
                                 "http://[::ffff:127.0.0.1]:" + std::to_string(site_.port()) + "/page"}) {
    Answer a = fetch(url);
    EXPECT_EQ(a.status, 403) << url << " " << a.body.dump();
    EXPECT_EQ(a.body["code"], "POLICY_DENIED") << url;
    EXPECT_EQ(a.body["denied"], true) << url;
  }
  // This has to be checked before the search below, which does reach the server and would add a
  // request.
  EXPECT_TRUE(site_.requests().empty()) << "the refused address was never connected to";
  // The same server on the same port is accepted as a search provider, because the address rules
  // for a server the owner chose allow loopback.
  Answer searx = search(Json{{"query", "x"}}, {{"x-quor-searxng-url", base()}});
  EXPECT_EQ(searx.status, 200) << searx.body.dump();
}

}  // namespace
