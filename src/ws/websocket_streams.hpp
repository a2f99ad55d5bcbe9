#pragma once
// The two WebSocket streams a connection task uses, for the files that connect
// and serve them.

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <memory>
#include <utility>

#include "ws/realtime_task.hpp"

namespace kc {

using PlainWs = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using TlsWs = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::beast::tcp_stream>>;

// The TLS context must outlive the stream built on it; whoever holds the stream
// (the reader or the writer, whichever ends last) holds the context too.
struct TlsWsWithContext {
  TlsWsWithContext(std::shared_ptr<boost::asio::ssl::context> tls, const RealtimeTask::Strand& strand)
      : context(std::move(tls)), ws(strand, *context) {}
  std::shared_ptr<boost::asio::ssl::context> context;
  TlsWs ws;
};

// Instantiated once, in realtime_session.cpp.
extern template boost::asio::awaitable<boost::system::error_code> RealtimeTask::serve<PlainWs>(
    std::shared_ptr<PlainWs> ws);
extern template boost::asio::awaitable<boost::system::error_code> RealtimeTask::serve<TlsWs>(
    std::shared_ptr<TlsWs> ws);

}  // namespace kc
