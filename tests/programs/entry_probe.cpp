// Runs the entry with a flow chosen by the first argument: "ok" succeeds,
// anything else fails with an error whose text is that argument.
#include <string>

#include "main/entry.hpp"

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "ok";
  kc::run_entry([mode](const kc::Runtime&) -> boost::asio::awaitable<kc::Status> {
    if (mode == "ok") co_return kc::Status{};
    co_return kc::ApiError::other(mode);
  });
}
