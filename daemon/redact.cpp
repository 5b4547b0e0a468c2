/*
 * Runs a text through an ordered list of regex replacements that swap secrets for markers. The
 * list is built on the first call and shared by later ones. Each step reads what the step before
 * it wrote, so a new pattern has to leave both markers alone.
 */
#include "redact.hpp"

#include <utility>
#include <vector>

#include "pattern.hpp"

namespace quord {
namespace {

// Compound names need entries of their own: the steps for unquoted names refuse a match that
// starts after a letter, digit, _ or -, so token does not match inside access_token.
const std::string NAMES =
    "access_token|refresh_token|client_secret|pairing_key|private_key|session_key|x-quor-token|x-quor-brave-key|"
    "brave_api_key|brave-search-key|brave_key|api_key|api-key|apikey|authorization|pairing|relay_key|password|"
    "passwd|secret|token";
// A value that is already a marker is left as it is.
const std::string NOT_MARKER = "(?!\\[секрет скрыт\\]|\\[ключ скрыт\\])";
const std::string RUN = "[A-Za-z0-9+/=_-]";

// In this order: later steps rely on the markers of earlier ones.
const std::vector<std::pair<Regex, std::string>>& steps() {
  static const std::vector<std::pair<Regex, std::string>> all = [] {
    // $1 keeps the label: password=abc becomes password=[секрет скрыт]. The last step wants 32 or
    // more run characters with both a digit and a letter, so a ruler of 40 = signs stays.
    const std::pair<std::string, std::string> sources[] = {
        {"(?i)-----BEGIN [^\\r\\n-]*PRIVATE KEY-----[\\s\\S]*?(?:-----END [^\\r\\n-]*-----|\\z)", std::string(KEY_MARKER)},
        {"(?i)(bearer[ \\t]+)" + NOT_MARKER + "[^\\s,;)\"']+", "$1" + std::string(SECRET_MARKER)},
        {"(?i)(authorization[ \\t]*[:=][ \\t]*)" + NOT_MARKER + "[^\\r\\n]+", "$1" + std::string(SECRET_MARKER)},
        {"(?<![A-Za-z0-9_-])(?:github_pat_|ghp_|gho_|sk-|xoxb-|AKIA|quor_)[A-Za-z0-9_-]{8,}", std::string(SECRET_MARKER)},
        {"(?i)(\"(?:" + NAMES + ")\"\\s*:\\s*\")" + NOT_MARKER + "(?:[^\"\\\\]|\\\\.)*\"", "$1" + std::string(SECRET_MARKER) + "\""},
        {"(?i)(?<![A-Za-z0-9_-])((?:" + NAMES + ")[ \\t]*[=:][ \\t]*)([\"'])" + NOT_MARKER + "(?:(?!\\2)[^\\r\\n])*\\2",
         "$1$2" + std::string(SECRET_MARKER) + "$2"},
        {"(?i)(?<![A-Za-z0-9_-])((?:" + NAMES + ")[ \\t]*[=:][ \\t]*)" + NOT_MARKER + "[^\\s,;\"'&)\\]}]+",
         "$1" + std::string(SECRET_MARKER)},
        {"(?<!" + RUN + ")(?=" + RUN + "*[0-9])(?=" + RUN + "*[A-Za-z])" + RUN + "{32,}", std::string(SECRET_MARKER)},
    };
    std::vector<std::pair<Regex, std::string>> out;
    for (const auto& [pattern, replacement] : sources) out.emplace_back(*Regex::compile(pattern, false), replacement);
    return out;
  }();
  return all;
}

}  // namespace

std::optional<std::string> remove_secrets(std::string_view text) {
  std::string out(text);
  for (const auto& [regex, replacement] : steps()) {
    auto next = regex.replace_all(out, replacement);
    // One failed step drops the whole result, so a half-cleaned text is not returned.
    if (!next) return std::nullopt;
    out = std::move(*next);
  }
  return out;
}

}  // namespace quord
