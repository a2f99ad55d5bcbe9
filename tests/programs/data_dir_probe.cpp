// Prints the data directory as the session store sees it, one path a line.
//   (no argument)  data_dir() and session_path()
//   change-env     data_dir(), then MESSENGER_DATA_DIR is changed, then data_dir() again
//   threads        the first call made from eight threads at once; "same" when all
//                  of them got the very same object, then its value
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "threads") {
    std::vector<const std::filesystem::path*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &kc::data_dir(); });
    for (std::thread& thread : threads) thread.join();
    bool same = true;
    for (const auto* path : seen) same = same && path == seen.front();
    std::cout << (same ? "same" : "different") << '\n' << seen.front()->string() << '\n';
    return 0;
  }
  std::cout << kc::data_dir().string() << '\n';
  if (mode == "change-env") {
    ::setenv("MESSENGER_DATA_DIR", "/changed/afterwards", 1);
    std::cout << kc::data_dir().string() << '\n';
    return 0;
  }
  std::cout << kc::session_path().string() << '\n';
  return 0;
}
