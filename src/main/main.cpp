/*
 * Starts the process by handing the main flow to run_entry, which never returns.
 */
#include "main/entry.hpp"
#include "main/run.hpp"

int main() { kc::run_entry(kc::run); }
