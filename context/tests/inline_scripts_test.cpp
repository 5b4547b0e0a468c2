/*
 * Pins which script texts are taken out of a page and how each becomes a policy hash. Both matter
 * to the byte, because a browser hashes the text between the tags exactly as it stands and blocks
 * a script whose hash is not listed.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quor/context/inline_scripts.hpp"

using quor::context::inline_scripts;
using quor::context::script_hash;

TEST(InlineScripts, FindsExactlyTheInlineScriptTexts) {
  // One page and the texts expected from it, in document order; the name is printed on failure. An
  // empty want means no inline script at all, while {""} means one script with empty text.
  struct Case {
    const char* name;
    std::string html;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"document order, exact bytes", "<script>a()</script><p>x</p><script>\n b() \n</script>", {"a()", "\n b() \n"}},
      {"src scripts are not inline", "<script src=\"/x.js\"></script><script type=module src=/y.js></script>", {}},
      {"an empty src still counts as src", "<script src>ignored()</script>", {}},
      {"src is a whole attribute name", "<script data-src=\"x\">kept()</script>", {"kept()"}},
      {"upper case tags and end tag with a space", "<SCRIPT TYPE=\"module\">up()</SCRIPT >", {"up()"}},
      {"'>' inside a quoted attribute", "<script data-x='a > b'>q()</script>", {"q()"}},
      {"comments hide scripts", "<!-- <script>no()</script> --><script>yes()</script>", {"yes()"}},
      {"raw text elements hide scripts",
       "<title><script>t()</script></title><style>/*<script>s()</script>*/</style><script>r()</script>",
       {"r()"}},
      {"a script ends only at its own end tag", "<script>x('</scripts>'); y('</scrip>')</script>",
       {"x('</scripts>'); y('</scrip>')"}},
      {"not a script element", "<scripts>no()</scripts><noscript>n</noscript>", {}},
      {"an empty inline script counts", "<script></script>", {""}},
      {"an unterminated script runs to the end", "<script>tail()", {"tail()"}},
      {"an unterminated comment hides the rest", "<!-- <script>no()</script>", {}},
  };
  // Comparing whole vectors catches a missing, extra or reordered script as well as a wrong text.
  for (const auto& c : cases) EXPECT_EQ(inline_scripts(c.html), c.want) << c.name;
}

TEST(InlineScripts, HashIsAPolicySourceOfTheExactBytes) {
  // Known answers: printf '%s' TEXT | openssl dgst -sha256 -binary | base64
  EXPECT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(script_hash("alert(1)"), "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
  // The opening quote and "sha256-" take 8 characters, the base64 of 32 bytes takes 44 and the
  // closing quote 1, so 53 for any text.
  EXPECT_EQ(script_hash("alert(1)").size(), 53u);
  // One trailing blank is enough to change the hash, so the text must not be trimmed.
  EXPECT_NE(script_hash("alert(1)"), script_hash("alert(1) "));
}
