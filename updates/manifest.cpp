/*
 * Fetches the update manifest over HTTPS and returns it as decoded text in a JSON reply. The URL
 * must parse and its host must be allowed before any request is made. Two callbacks then watch the
 * headers and the body, sharing the status, body and size flag with the code that turns the way
 * the exchange ended into a reply code.
 */
#include "quor/updates/manifest.hpp"

#include <cstdlib>

#include "http_client.hpp"
#include "quor/updates/charset.hpp"
#include "quor/updates/text_forms.hpp"
#include "quor/updates/transport.hpp"
#include "quor/updates/url_rules.hpp"

namespace quor::updates {

namespace {

Json manifest_reply(bool ok, std::string code, long status, std::string body, std::optional<std::string> detail) {
  Json r = Json::object();
  r["ok"] = ok;
  r["code"] = std::move(code);
  r["status"] = status;
  r["body"] = std::move(body);
  r["detail"] = detail ? Json(*detail) : Json(nullptr);
  return r;
}

Json manifest_failure(std::string code, long status, std::string detail) {
  return manifest_reply(false, std::move(code), status, "", std::move(detail));
}

}  // namespace

Json manifest_task_failed(std::string_view error) {
  return manifest_failure("network", 0, "the manifest fetch task failed: " + redact_urls(error));
}

Json fetch_update_manifest(const UpdateEnv& env, std::string_view url) {
  auto parsed = parse_https_url(url);
  if (!parsed) return manifest_failure("invalid-url", 0, "the manifest URL " + quoted_form(url_label(url)) + " is not an absolute https URL");
  if (!is_allowed_update_host(*parsed, env.allowed_hosts)) {
    return manifest_failure("invalid-url", 0, "the manifest URL host " + quoted_form(parsed->host) + " is not in the allowed update hosts");
  }

  http::Options options;
  options.http2 = true;
  options.connect_timeout = env.timeouts.manifest_connect;
  // The deadline is a point in time fixed before the request starts, so connecting uses up part of
  // the total as well.
  options.overall_deadline = http::Clock::now() + env.timeouts.manifest_total;

  const std::uint64_t limit = env.limits.max_manifest_bytes;
  long status = 0;
  std::string body;
  std::optional<std::string> content_type;
  bool too_large = false;
  auto on_headers = [&](const http::Response& r) {
    status = r.status;
    // The status is stored before this test, so a refused answer can still be reported with its
    // number. Returning false ends the exchange as Stopped.
    if (status != 200) return false;
    if (const std::string* ct = r.header("content-type")) content_type = *ct;
    if (const std::string* cl = r.header("content-length")) {
      char* end = nullptr;
      unsigned long long n = std::strtoull(cl->c_str(), &end, 10);
      // Only a header that is a number to its last character counts: "12abc" leaves end short of
      // the terminator and is ignored. The announced length just allows an early refusal, since
      // on_chunk counts the real bytes.
      if (end != cl->c_str() && *end == '\0' && n > limit) {
        too_large = true;
        return false;
      }
    }
    return true;
  };
  auto on_chunk = [&](std::string_view chunk) {
    // The test comes before the append, so body never exceeds the limit. With a limit of 10 and 8
    // bytes held, a chunk of 2 is taken and a chunk of 3 stops the transfer.
    if (body.size() + chunk.size() > limit) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  http::Exchange ex = http::perform(env, parsed->href, options, on_headers, on_chunk);

  switch (ex.end) {
    case http::End::ClientFailed:
      return manifest_failure("network", 0, "the HTTP client could not be built: " + ex.error.text);
    case http::End::Transport:
      // A status of 0 tells the caller that the connection failed before an HTTP answer arrived.
      return manifest_failure("network", ex.got_headers ? status : 0, describe_transport_error(ex.error, url));
    case http::End::Deadline:
      return manifest_failure("network", ex.got_headers ? status : 0,
                              format_transport_error(url_label(url), TransportKind::Timeout, "total transfer timeout exceeded"));
    case http::End::Stopped:
      // Both callbacks can stop the exchange, and too_large separates the two reasons: set, the
      // size limit was hit; unset, the status was not 200.
      if (too_large) {
        return manifest_failure("network", status, url_label(url) + ": the manifest is larger than the limit of " +
                                                       std::to_string(limit) + " bytes");
      }
      return manifest_failure("http", status, "the update mirror answered HTTP " + std::to_string(status));
    case http::End::Complete:
      break;
  }
  if (status != 200) return manifest_failure("http", status, "the update mirror answered HTTP " + std::to_string(status));
  return manifest_reply(true, "ok", 200, decode_body(body, content_type ? std::optional<std::string_view>(*content_type) : std::nullopt),
                        std::nullopt);
}

}  // namespace quor::updates
