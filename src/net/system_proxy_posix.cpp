// Outside Windows the environment is the only place a proxy is set.
#include "net/proxy.hpp"
#include "platform/process.hpp"

namespace kc::net {

const FindProxy& system_proxy() {
  static const FindProxy find = environment_proxy(ProxyEnvironment::read(platform::environment_variable));
  return find;
}

}  // namespace kc::net
