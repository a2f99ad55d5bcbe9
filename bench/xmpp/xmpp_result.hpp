#pragma once
// The server's Result type, as the XMPP load client reports its failures.

#include "server/core/result.hpp"

namespace kc::bench::xmpp {

using server::Failure;
using server::Fault;
using server::Result;
using server::Status;
using server::fail;

}  // namespace kc::bench::xmpp
