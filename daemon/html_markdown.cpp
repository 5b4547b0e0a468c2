/*
 * Turns an HTML page into Markdown by walking the tree libxml2 builds from it. html_to_markdown
 * parses the page, reads title, author and base address from the whole tree, picks the node that
 * holds the content and hands it to a Renderer. The Renderer splits that node into finished
 * blocks, which are joined with empty lines; running text gathers in a buffer until the next block
 * element closes it. Boxes that are hidden or not content are dropped by skipped() on the way. The
 * stop callback is polled during this walk, and a yes leaves it by an exception.
 * html_fragment_text is a separate, shorter path that keeps just the text.
 */
#include "html_markdown.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/uri.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "quor/text.hpp"

namespace quord {
namespace {

using Node = xmlNode;

// Deeper markup than this is read as plain text, so a hostile page cannot exhaust the stack.
constexpr int MAX_DEPTH = 200;

// Frees the whole tree at once, so node pointers taken from a Doc must not outlive it.
struct DocDeleter {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocDeleter>;

// The result may be null, which callers must check. The parser runs in recovery mode, so broken
// markup still gives a tree, and NONET keeps it from loading anything over the network.
Doc parse_html(std::string_view html, const std::string& url, const std::string& charset) {
  init_xml_parser();
  const int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET;
  // libxml2 takes the length as an int, so input past 2147483647 bytes is cut there instead of
  // wrapping to a negative size.
  const int size = static_cast<int>(std::min<std::size_t>(html.size(), 0x7fffffff));
  Doc doc(htmlReadMemory(html.data(), size, url.c_str(), charset.empty() ? nullptr : charset.c_str(), options));
  // A charset libxml2 does not know: let it read the page's own declaration instead.
  if (!doc && !charset.empty()) doc.reset(htmlReadMemory(html.data(), size, url.c_str(), nullptr, options));
  return doc;
}

// Gives an empty name for null, text and comment nodes, so callers can compare or look up the
// result without testing the node type first.
std::string tag(const Node* n) {
  if (n == nullptr || n->type != XML_ELEMENT_NODE || n->name == nullptr) return {};
  return quor::text::ascii_lower(reinterpret_cast<const char*>(n->name));
}

// xmlGetProp hands over a copy that must be released with xmlFree. A missing attribute and an
// empty one both come back as empty text; where the difference matters, as with hidden, use
// xmlHasProp.
std::string prop(const Node* n, const char* name) {
  xmlChar* v = xmlGetProp(n, BAD_CAST name);
  if (v == nullptr) return {};
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return s;
}

// Joins the text of the node and everything below it, with the white space as it stands in the
// source.
std::string content_of(const Node* n) {
  xmlChar* v = xmlNodeGetContent(n);
  if (v == nullptr) return {};
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return s;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Source white space runs become one blank, as a browser shows them.
std::string collapse(std::string_view s) {
  std::string out;
  // A blank is kept at either end, so "\n a  b " becomes " a b ". Dropping it here would glue
  // words together where text meets a neighbouring element.
  bool gap = false;
  for (char c : s) {
    if (is_space(c)) {
      gap = true;
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  if (gap) out += ' ';
  return out;
}

std::string trim_blanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// Inline text made presentable: blanks around line breaks dropped, at most one empty line, no outer space.
std::string tidy(std::string_view s) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at <= s.size()) {
    std::size_t nl = s.find('\n', at);
    if (nl == std::string_view::npos) nl = s.size();
    std::string line = trim_blanks(collapse(s.substr(at, nl - at)));
    // An empty line is kept only after a line with text, so "a \n\n\n b" becomes "a", one empty
    // line and "b". The loop after this one removes an empty line left at the end.
    if (!(line.empty() && (lines.empty() || lines.back().empty()))) lines.push_back(line);
    at = nl + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// For places where a line break would end the construct: headings, link texts and table cells.
std::string one_line(std::string_view s) {
  std::string t = tidy(s);
  std::replace(t.begin(), t.end(), '\n', ' ');
  return t;
}

// Only s is lowered, so the prefix must be given in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && quor::text::ascii_lower(s.substr(0, prefix.size())) == prefix;
}

// Elements dropped with everything in them. The title is in this set too; html_to_markdown reads
// it from the tree before rendering starts.
const std::set<std::string> SKIPPED = {"script", "style",  "noscript", "template", "nav",    "aside", "footer",
                                       "form",   "iframe", "svg",      "canvas",   "button", "input", "select",
                                       "textarea", "dialog", "object", "embed",    "audio",  "video", "map",
                                       "head",   "link",   "meta",     "title",    "math"};

// Elements that end the running text and start a block of their own. A name missing here is
// treated as inline, and its text joins the words around it.
const std::set<std::string> BLOCKS = {
    "address", "article", "aside",  "blockquote", "body",    "caption", "center", "dd",      "details",
    "dialog",  "dir",     "div",    "dl",         "dt",      "fieldset", "figcaption", "figure", "footer",
    "h1",      "h2",      "h3",     "h4",         "h5",      "h6",      "header", "hgroup",  "hr",
    "li",      "main",    "menu",   "nav",        "ol",      "p",       "pre",    "section", "summary",
    "table",   "tbody",   "td",     "tfoot",      "th",      "thead",   "tr",     "ul",      "html"};

const std::set<std::string> NOT_CONTENT_ROLES = {"navigation", "contentinfo", "complementary", "search",
                                                 "dialog",     "alertdialog", "menu",          "menubar"};

// Class and id words of boxes that are not the page's content: cookie notices and adverts.
bool boilerplate_word(const std::string& word) {
  // The short words must match whole, because "ad" also occurs inside "header" and "loading". The
  // longer ones match anywhere in a word, so "cookie-banner" counts.
  return word == "ad" || word == "ads" || word.find("cookie") != std::string::npos ||
         word.find("consent") != std::string::npos || word.find("gdpr") != std::string::npos ||
         word.find("advert") != std::string::npos;
}

bool boilerplate_names(const std::string& value) {
  std::string word;
  // The added blank closes the last word, so it is tested inside the loop like the others.
  for (char c : quor::text::ascii_lower(value) + " ") {
    if (is_space(c)) {
      if (!word.empty() && boilerplate_word(word)) return true;
      word.clear();
    } else {
      word += c;
    }
  }
  return false;
}

bool skipped(const Node* n) {
  if (n->type != XML_ELEMENT_NODE) return false;
  if (SKIPPED.count(tag(n)) != 0) return true;
  // This attribute often has no value, so its presence is what counts.
  if (xmlHasProp(n, BAD_CAST "hidden") != nullptr) return true;
  if (quor::text::ascii_lower(prop(n, "aria-hidden")) == "true") return true;
  if (NOT_CONTENT_ROLES.count(quor::text::ascii_lower(prop(n, "role"))) != 0) return true;
  std::string style = quor::text::ascii_lower(prop(n, "style"));
  // With the white space gone, "display: none" and "display:none" match the same search text.
  style.erase(std::remove_if(style.begin(), style.end(), is_space), style.end());
  if (style.find("display:none") != std::string::npos || style.find("visibility:hidden") != std::string::npos) {
    return true;
  }
  return boilerplate_names(prop(n, "class")) || boilerplate_names(prop(n, "id"));
}

// The longest run of `c` in `s`, found in one pass.
std::size_t longest_run(std::string_view s, char c) {
  std::size_t best = 0, run = 0;
  for (char x : s) {
    run = x == c ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// Thrown by tick() and caught in html_to_markdown, so whoever else runs a Renderer with a stop
// function must catch it too.
struct Stopped {};

// blocks_of and block call each other for nested boxes, and inline_of and inline_node do the same
// for running text. Block methods return finished pieces without outer line breaks, so the caller
// chooses how to join them. The depth argument grows on the way down and decides when markup is
// read as plain text.
class Renderer {
 public:
  // Keeps a reference to stop, not a copy, so the function must outlive the Renderer.
  Renderer(std::string base, const std::function<bool()>& stop) : base_(std::move(base)), stop_(stop) {}

  std::vector<std::string> blocks_of(const Node* container, int depth) {
    std::vector<std::string> out;
    std::string pending;
    // tidy() runs over the joined text because blanks can meet between nodes: "a " followed by "
    // b" still holds two blanks until then.
    auto flush = [&] {
      std::string t = tidy(pending);
      if (!t.empty()) out.push_back(std::move(t));
      pending.clear();
    };
    for (const Node* c = container->children; c != nullptr; c = c->next) {
      tick();
      if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
        pending += collapse(content_of(c));
      } else if (c->type == XML_ELEMENT_NODE && !skipped(c)) {
        if (BLOCKS.count(tag(c)) != 0 && depth < MAX_DEPTH) {
          // Text gathered so far must go out before the block does, or it would land after it.
          flush();
          block(c, out, depth + 1);
        } else {
          // Inline elements come here, and so do blocks at the depth limit, which inline_node then
          // reads as plain text.
          pending += inline_node(c, depth + 1);
        }
      }
    }
    flush();
    return out;
  }

 private:
  void block(const Node* el, std::vector<std::string>& out, int depth) {
    const std::string t = tag(el);
    if (t.size() == 2 && t[0] == 'h' && t[1] >= '1' && t[1] <= '6') {
      std::string text = one_line(inline_of(el, depth));
      // The digit in the tag gives the number of marks, so h3 yields three. An empty heading is
      // left out.
      if (!text.empty()) out.push_back(std::string(static_cast<std::size_t>(t[1] - '0'), '#') + " " + text);
    } else if (t == "p") {
      std::string text = tidy(inline_of(el, depth));
      if (!text.empty()) out.push_back(std::move(text));
    } else if (t == "ul" || t == "ol" || t == "menu" || t == "dir") {
      std::string text = list(el, depth);
      if (!text.empty()) out.push_back(std::move(text));
    } else if (t == "pre") {
      std::string text = code_block(el);
      if (!text.empty()) out.push_back(std::move(text));
    } else if (t == "blockquote") {
      std::string quoted;
      for (const std::string& b : blocks_of(el, depth)) quoted += (quoted.empty() ? "" : "\n\n") + b;
      // The empty lines between inner blocks get a bare mark, because an unmarked one would split
      // the quote in two.
      if (!quoted.empty()) out.push_back(prefix_lines(quoted, "> ", ">"));
    } else if (t == "table") {
      for (std::string& b : table(el, depth)) out.push_back(std::move(b));
    } else if (t == "hr") {
      out.push_back("---");
    } else if (t == "dt") {
      std::string text = one_line(inline_of(el, depth));
      if (!text.empty()) out.push_back("**" + text + "**");
    } else {
      // Boxes such as div, section or dd add nothing themselves; their inner blocks move up into
      // the caller's list.
      for (std::string& b : blocks_of(el, depth)) out.push_back(std::move(b));
    }
  }

  // Puts first before lines that have text and writes empty_line for the others, so indenting
  // leaves no trailing blanks.
  static std::string prefix_lines(const std::string& text, const std::string& first, const std::string& empty_line) {
    std::string out;
    std::size_t at = 0;
    while (at <= text.size()) {
      std::size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(at, nl - at);
      out += (out.empty() ? "" : "\n") + (line.empty() ? empty_line : first + line);
      at = nl + 1;
    }
    return out;
  }

  std::string list(const Node* el, int depth) {
    const bool ordered = tag(el) == "ol";
    long number = 1;
    if (ordered) {
      std::string start = prop(el, "start");
      char* end = nullptr;
      long v = std::strtol(start.c_str(), &end, 10);
      // Only a start value that is a number to its last character counts: "5" starts at 5, "5a"
      // leaves 1. The test for empty text is needed because strtol also stops at the terminator
      // there.
      if (!start.empty() && end != nullptr && *end == '\0') number = v;
    }
    std::string out;
    for (const Node* c = el->children; c != nullptr; c = c->next) {
      if (c->type != XML_ELEMENT_NODE || skipped(c)) continue;
      std::vector<std::string> item = tag(c) == "li" ? blocks_of(c, depth + 1) : std::vector<std::string>{};
      if (tag(c) == "ul" || tag(c) == "ol") item = {list(c, depth + 1)};  // a list put straight into a list
      std::string text;
      for (const std::string& b : item) {
        if (!b.empty()) text += (text.empty() ? "" : "\n") + b;
      }
      // Leaves before the marker is made, so an empty item uses up no number.
      if (text.empty()) continue;
      std::string marker = ordered && tag(c) == "li" ? std::to_string(number++) + ". " : "- ";
      if (tag(c) != "li") {
        out += (out.empty() ? "" : "\n") + prefix_lines(text, "  ", "");
        continue;
      }
      // Indents all lines by the marker's width, then swaps the first line's indent for the
      // marker. With "10. " the later lines get four blanks, which keeps nested lists and code
      // inside the item.
      std::string indented = prefix_lines(text, std::string(marker.size(), ' '), "");
      out += (out.empty() ? "" : "\n") + marker + indented.substr(marker.size());
    }
    return out;
  }

  static std::string language_of(const Node* n) {
    // The added blank makes sure the name is followed by one, so find(' ') succeeds even for the
    // last class.
    std::string cls = quor::text::ascii_lower(prop(n, "class")) + " ";
    for (std::string_view key : {"language-", "lang-"}) {
      std::size_t at = cls.find(key);
      // The key must start a class name: "lang-cpp" gives "cpp", while "slang-cpp" does not match.
      if (at != std::string::npos && (at == 0 || is_space(cls[at - 1]))) {
        std::size_t from = at + key.size();
        return cls.substr(from, cls.find(' ', from) - from);
      }
    }
    return {};
  }

  static std::string code_block(const Node* el) {
    // Taken raw, without collapse, since line breaks and indentation matter in code.
    std::string code = content_of(el);
    code.erase(std::remove(code.begin(), code.end(), '\r'), code.end());
    // HTML ignores a line break straight after the opening pre tag, so it is not part of the code.
    if (!code.empty() && code.front() == '\n') code.erase(0, 1);
    while (!code.empty() && is_space(code.back())) code.pop_back();
    if (code.empty()) return {};
    std::string lang = language_of(el);
    // A class on the pre element wins; its direct code children are asked only when that gave no
    // language.
    for (const Node* c = el->children; lang.empty() && c != nullptr; c = c->next) {
      if (tag(c) == "code") lang = language_of(c);
    }
    // The fence must be longer than any run of backticks in the code, or that run would close it
    // early: code holding three gets a fence of four.
    std::string fence(std::max<std::size_t>(3, longest_run(code, '`') + 1), '`');
    return fence + lang + "\n" + code + "\n" + fence;
  }

  std::vector<std::string> table(const Node* el, int depth) {
    std::vector<const Node*> rows;
    std::string caption;
    for (const Node* c = el->children; c != nullptr; c = c->next) {
      std::string t = tag(c);
      if (t == "tr") rows.push_back(c);
      if (t == "caption") caption = one_line(inline_of(c, depth));
      if (t == "thead" || t == "tbody" || t == "tfoot") {
        // Rows are taken from the table and its direct sections, so those of a table nested in a
        // cell are not mixed in.
        for (const Node* r = c->children; r != nullptr; r = r->next) {
          if (tag(r) == "tr") rows.push_back(r);
        }
      }
    }
    std::vector<std::vector<const Node*>> cells;
    std::size_t columns = 0;
    bool layout = false;
    for (const Node* r : rows) {
      std::vector<const Node*> row;
      for (const Node* c = r->children; c != nullptr; c = c->next) {
        std::string t = tag(c);
        if (t != "td" && t != "th") continue;
        row.push_back(c);
        for (const Node* d = c->children; d != nullptr; d = d->next) {
          std::string inner = tag(d);
          layout = layout || inner == "table" || inner == "p" || inner == "div" || inner == "ul" || inner == "ol" ||
                   inner == "pre" || (inner.size() == 2 && inner[0] == 'h' && std::isdigit(static_cast<unsigned char>(inner[1])));
        }
      }
      // The widest row sets the number of columns; shorter rows are filled up with empty cells
      // below.
      columns = std::max(columns, row.size());
      if (!row.empty()) cells.push_back(std::move(row));
    }
    std::vector<std::string> out;
    if (cells.empty()) return out;
    // A table that lays out a page (one column, or whole blocks in its cells) is read as the blocks it holds.
    if (layout || columns == 1) {
      for (const auto& row : cells) {
        for (const Node* c : row) {
          for (std::string& b : blocks_of(c, depth + 1)) out.push_back(std::move(b));
        }
      }
      return out;
    }
    std::string md;
    if (!caption.empty()) md += "**" + caption + "**\n\n";
    for (std::size_t r = 0; r < cells.size(); ++r) {
      md += "|";
      for (std::size_t i = 0; i < columns; ++i) {
        std::string text = i < cells[r].size() ? one_line(inline_of(cells[r][i], depth + 1)) : "";
        std::string escaped;
        // A bare bar inside a cell would be read as the start of the next column.
        for (char ch : text) escaped += ch == '|' ? std::string("\\|") : std::string(1, ch);
        md += " " + escaped + " |";
      }
      md += "\n";
      // Markdown needs a separator line under the first row to see a table, so that row becomes
      // the header whether it holds th or td cells.
      if (r == 0) {
        md += "|";
        for (std::size_t i = 0; i < columns; ++i) md += " --- |";
        md += "\n";
      }
    }
    // Drops the last line break, as blocks are joined by their caller.
    md.pop_back();
    out.push_back(std::move(md));
    return out;
  }

  std::string inline_of(const Node* el, int depth) {
    std::string out;
    for (const Node* c = el->children; c != nullptr; c = c->next) {
      tick();
      out += inline_node(c, depth + 1);
    }
    return out;
  }

  // Asks `stop_` every 256 nodes; a yes unwinds the walk.
  void tick() {
    // The counter runs across the whole walk, not per element, so calls fall on nodes 256, 512 and
    // so on, and a page with fewer nodes never asks.
    if (stop_ && (++visited_ & 255) == 0 && stop_()) throw Stopped{};
  }

  // Markers must touch the text to count as emphasis, so outer blanks stay outside them: " x "
  // with "**" becomes " **x** ". Text of blanks alone comes back without markers.
  static std::string wrap(const std::string& inner, const std::string& marker) {
    std::size_t first = inner.find_first_not_of(" \n");
    if (first == std::string::npos) return inner;
    std::size_t last = inner.find_last_not_of(" \n");
    return inner.substr(0, first) + marker + inner.substr(first, last - first + 1) + marker + inner.substr(last + 1);
  }

  static std::string code_span(const std::string& text) {
    std::string t = trim_blanks(collapse(text));
    if (t.empty()) return {};
    // One backtick more than the longest run inside, so the text cannot close the span. The text
    // a`b gets two on each side, with blanks to keep them apart.
    std::string fence(longest_run(t, '`') + 1, '`');
    return fence.size() > 1 ? fence + " " + t + " " + fence : fence + t + fence;
  }

  std::string inline_node(const Node* n, int depth) {
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) return collapse(content_of(n));
    if (n->type != XML_ELEMENT_NODE || skipped(n)) return {};
    if (depth > MAX_DEPTH) return collapse(content_of(n));
    const std::string t = tag(n);
    if (t == "br") return "\n";
    if (t == "a") {
      std::string raw = inline_of(n, depth);
      std::string inner = one_line(raw);
      std::string href = resolve(prop(n, "href"));
      // Without a usable target, or without text to click, the content stays as it was, with its
      // own line breaks.
      if (inner.empty() || href.empty()) return raw;
      // The text inside the brackets is trimmed, so a blank at either edge is put back outside;
      // otherwise the link would stick to the next word.
      std::string lead = is_space(raw.front()) ? " " : "";
      std::string trail = is_space(raw.back()) ? " " : "";
      return lead + "[" + inner + "](" + href + ")" + trail;
    }
    if (t == "strong" || t == "b") return wrap(inline_of(n, depth), "**");
    if (t == "em" || t == "i" || t == "cite") return wrap(inline_of(n, depth), "*");
    if (t == "del" || t == "s" || t == "strike") return wrap(inline_of(n, depth), "~~");
    // Uses the raw text, since emphasis or link marks would show up literally inside a code span.
    if (t == "code" || t == "kbd" || t == "samp" || t == "tt" || t == "var") return code_span(content_of(n));
    if (t == "img") {
      std::string alt = trim_blanks(collapse(prop(n, "alt")));
      std::string src = resolve(prop(n, "src"));
      // An image without a description is dropped, as its address alone tells a reader nothing.
      return alt.empty() || src.empty() ? std::string() : "![" + alt + "](" + src + ")";
    }
    // A block met inside running text, such as a div in a link, becomes line breaks; tidy() later
    // folds the surplus ones.
    if (BLOCKS.count(t) != 0) return "\n" + inline_of(n, depth) + "\n";
    return inline_of(n, depth);
  }

  // An absolute http(s) or mailto address of a link, or nothing for in-page anchors and scripts.
  std::string resolve(const std::string& raw) const {
    std::string href = trim_blanks(collapse(raw));
    if (href.empty() || href[0] == '#') return {};
    // Relative targets follow the base: "c" on a page at path /a/b gives /a/c. The scheme is
    // tested after this step, because a relative link has none of its own.
    xmlChar* built = xmlBuildURI(BAD_CAST href.c_str(), BAD_CAST base_.c_str());
    if (built == nullptr) return {};
    std::string abs(reinterpret_cast<const char*>(built));
    xmlFree(built);
    if (!starts_with_ci(abs, "http://") && !starts_with_ci(abs, "https://") && !starts_with_ci(abs, "mailto:")) return {};
    std::string out;
    for (char c : abs) {
      // In a Markdown link a blank or a closing bracket can end the target early, so these
      // characters are written percent-encoded.
      if (c == ' ') out += "%20";
      else if (c == '(') out += "%28";
      else if (c == ')') out += "%29";
      else out += c;
    }
    return out;
  }

  std::string base_;
  const std::function<bool()>& stop_;
  std::size_t visited_ = 0;
};

// Searches n, its later siblings and their children in document order and returns the first match,
// or null.
const Node* find_first(const Node* n, const std::function<bool(const Node*)>& want, int depth = 0) {
  for (const Node* c = n; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (want(c)) return c;
    // An svg can hold a title of its own, which must not pass for the page's title.
    if (depth < MAX_DEPTH && tag(c) != "svg") {
      if (const Node* found = find_first(c->children, want, depth + 1)) return found;
    }
  }
  return nullptr;
}

// Goes on below a match, so an article inside an article counts as two.
void find_all(const Node* n, const std::string& name, std::vector<const Node*>& out, int depth = 0) {
  for (const Node* c = n; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (tag(c) == name) out.push_back(c);
    if (depth < MAX_DEPTH) find_all(c->children, name, out, depth + 1);
  }
}

std::string meta_content(const Node* root, const std::string& attr, const std::string& value) {
  // The attribute's value is lowered before comparing, so the value passed in must be lower case.
  // Only the first match is used, even if its content is empty.
  const Node* m = find_first(root, [&](const Node* n) { return tag(n) == "meta" && quor::text::ascii_lower(prop(n, attr.c_str())) == value; });
  return m == nullptr ? std::string() : one_line(collapse(prop(m, "content")));
}

}  // namespace

void init_xml_parser() {
  // call_once makes other threads wait until the set-up is finished, so none starts parsing
  // halfway through it.
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

PageText html_to_markdown(std::string_view html, const std::string& url, const std::string& charset,
                          const std::function<bool()>& stop) {
  PageText page;
  Doc doc = parse_html(html, url, charset);
  if (!doc) return page;
  const Node* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr) return page;

  if (const Node* title = find_first(root, [](const Node* n) { return tag(n) == "title"; })) {
    page.title = one_line(collapse(content_of(title)));
  }
  if (page.title.empty()) page.title = meta_content(root, "property", "og:title");
  page.author = meta_content(root, "name", "author");

  std::string base = url;
  if (const Node* b = find_first(root, [](const Node* n) { return tag(n) == "base" && !prop(n, "href").empty(); })) {
    // The base address may itself be relative, so it is resolved against the page's address first.
    // If that fails, base keeps the page's address.
    if (xmlChar* built = xmlBuildURI(BAD_CAST prop(b, "href").c_str(), BAD_CAST url.c_str())) {
      base = reinterpret_cast<const char*>(built);
      xmlFree(built);
    }
  }

  // The page's main content when it marks it: <main>, else its one <article>, else the whole body.
  const Node* content = find_first(root, [](const Node* n) {
    // A hidden main element is passed over, and the search goes on to the next one.
    return (tag(n) == "main" || quor::text::ascii_lower(prop(n, "role")) == "main") && !skipped(n);
  });
  if (content == nullptr) {
    std::vector<const Node*> articles;
    find_all(root, "article", articles);
    // With several articles, choosing one would lose the others, so the body is read instead.
    if (articles.size() == 1) content = articles.front();
  }
  if (content == nullptr) content = find_first(root, [](const Node* n) { return tag(n) == "body"; });
  if (content == nullptr) content = root;

  Renderer r(base, stop);
  try {
    // blocks_of looks at the children only, so a class name such as "cookie-page" on the body
    // element does not drop the whole page.
    for (const std::string& b : r.blocks_of(content, 0)) page.markdown += (page.markdown.empty() ? "" : "\n\n") + b;
  } catch (const Stopped&) {
    page.markdown.clear();
    // Title and author were read before the walk and stay filled in.
    page.stopped = true;
  }
  return page;
}

std::string html_fragment_text(std::string_view html) {
  // Without tags or entities there is nothing to decode, so folding the white space is enough and
  // the parser is not needed.
  if (html.find('<') == std::string_view::npos && html.find('&') == std::string_view::npos) {
    return trim_blanks(collapse(html));
  }
  std::string wrapped = "<html><body>" + std::string(html) + "</body></html>";
  // The charset is fixed, so callers must pass UTF-8.
  Doc doc = parse_html(wrapped, "", "utf-8");
  if (!doc) return trim_blanks(collapse(html));
  const Node* root = xmlDocGetRootElement(doc.get());
  return root == nullptr ? std::string() : trim_blanks(collapse(content_of(root)));
}

}  // namespace quord
