#pragma once
// The rules every update request obeys: https only, the two vendor hosts only, plain package file
// names, and error texts in which a URL only ever appears as its short label.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quor/digest.hpp"

namespace quor::updates {

// A URL after the standard URL parser's normalisation: scheme and domain host lower-cased, the path
// percent-encoded with "." and ".." segments resolved.
struct ParsedUrl {
  std::string scheme;
  std::string user;
  std::string password;
  std::string host;  // an IPv6 host keeps its square brackets
  std::string port;  // empty when none was given
  std::string path;  // serialised, without query and fragment
  std::string query; // without "?"; empty when none
  bool has_query = false;
  std::string href;  // the whole URL, serialised (fragment dropped)

  std::vector<std::string> segments() const;
};

// Absolute URL of any scheme, or nothing.
std::optional<ParsedUrl> parse_url(std::string_view text);
// Trimmed, parsed, scheme exactly https and a non-empty host; otherwise nothing.
std::optional<ParsedUrl> parse_https_url(std::string_view text);

bool is_allowed_update_host(const ParsedUrl& url, const std::vector<std::string>& allowed_hosts);

struct UpdateFailure {
  std::string code;
  std::string detail;
};

struct ValidatedPackageRequest {
  ParsedUrl url;
  std::string file_name;
  std::string sha256;  // trimmed, ASCII letters lower-cased
};

struct PackageValidation {
  std::optional<ValidatedPackageRequest> request;
  UpdateFailure failure;  // when !request
};

PackageValidation validate_package_download(std::string_view file_name, std::string_view url,
                                            std::string_view sha256, const std::vector<std::string>& allowed_hosts);

// The last non-empty path segment, else the host, else the trimmed text.
std::string url_label(std::string_view text);
// Every http:// or https:// URL in the text replaced by its label.
std::string redact_urls(std::string_view text);

enum class TransportKind { Timeout, Connection, Transfer, Request };

// "{label}: download timed out ({error})" and its three siblings; the error text is redacted.
std::string format_transport_error(std::string_view label, TransportKind kind, std::string_view error);

using quor::sha256_hex;  // the package digest, shared with the daemon

}  // namespace quor::updates
