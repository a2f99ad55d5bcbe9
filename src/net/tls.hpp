#pragma once
// TLS client set-up shared by the HTTP client and the realtime channel.
// Internal to the network code: includes Asio's TLS headers.

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string_view>

#include <openssl/ssl.h>

namespace kc::net {

// A client context that verifies servers against the built-in public roots
// (parsed once, on first use) plus `extra_trust_anchors_pem`. Without extra
// anchors every caller shares one context.
std::shared_ptr<boost::asio::ssl::context> tls_client_context(std::string_view extra_trust_anchors_pem = {});

// Prepares one connection: server name indication (never for an IP address)
// and the check that the certificate names `host`. False when OpenSSL refuses.
bool configure_tls_connection(SSL* ssl, std::string_view host);

}  // namespace kc::net
