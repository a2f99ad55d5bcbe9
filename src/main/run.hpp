#pragma once
// The single main flow that drives every screen, from server selection to quitting.

#include <boost/asio/awaitable.hpp>

#include "util/error.hpp"
#include "main/entry.hpp"

namespace kc {

boost::asio::awaitable<Status> run(const Runtime& runtime);

}  // namespace kc
