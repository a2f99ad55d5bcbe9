#include "main/run.hpp"

namespace kc {

boost::asio::awaitable<Status> run(const Runtime& /*runtime*/) {
  co_return Status{};
}

}  // namespace kc
