#pragma once
// The server's TLS context from the certificate chain and private key files.

#include <memory>

#include "server/core/result.hpp"
#include "server/http/http_server.hpp"

namespace boost::asio::ssl {
class context;
}

namespace kc::server {

// Nothing when the options name no certificate; Invalid for a key that others
// may read, a key without a certificate or the other way round, or files that
// cannot be used.
Result<std::unique_ptr<boost::asio::ssl::context>> make_tls_context(const HttpOptions& options);

}  // namespace kc::server
