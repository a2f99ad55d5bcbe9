#pragma once
// The server's figures: each measured against a server process of its own data,
// printed as one tab-separated row per figure on standard output. With
// `postgresql`, the same figures once more for one server on a PostgreSQL
// database and for two on one database behind HAProxy.

#include <filesystem>
#include <string_view>
#include <vector>

#include "rows.hpp"

namespace kc::bench {

struct BenchOptions {
  std::filesystem::path server;  // the kalumbatiro-server program
  bool quick = false;            // minimal sizes, so that the test command keeps this working
  FigureSelection only;          // names or name prefixes; none: all
  // Also on the PostgreSQL server the PG* environment names (server.postgresql.*, server.cluster.*).
  bool postgresql = false;
};

// Every figure's name, in the order of the rows.
extern const std::vector<std::string_view> SERVER_FIGURES;

// 0 when every figure was measured (met or not), 1 when one could not be.
int run_server_bench(const BenchOptions& options);

}  // namespace kc::bench
