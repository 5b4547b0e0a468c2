#include "quor/updates/transport.hpp"

#include <curl/curl.h>

namespace quor::updates {

TransportKind classify_transport_error(int curl_code, bool after_headers) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportKind::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_QUIC_CONNECT_ERROR:
    case CURLE_PROXY:
      return TransportKind::Connection;
    default:
      break;
  }
  // Once the head has arrived every other failure broke the body: reset, short read, framing.
  return after_headers ? TransportKind::Transfer : TransportKind::Request;
}

std::string describe_transport_error(const TransportError& error, std::string_view url) {
  return format_transport_error(url_label(url), classify_transport_error(error.curl_code, error.after_headers), error.text);
}

}  // namespace quor::updates
