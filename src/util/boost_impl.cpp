// The one translation unit that compiles Asio, its TLS layer, Beast and Boost.URL.
// Everything else includes their headers in separate-compilation mode.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <boost/url/src.hpp>
