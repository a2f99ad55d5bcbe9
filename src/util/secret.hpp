#pragma once
// Wiping secrets (passwords, tokens, request bodies that carried them) before
// their memory is given back.

#include <string>

namespace kc {

// Overwrites every byte of `secret` in a way the optimiser cannot drop, then
// empties it.
void wipe_secret(std::string& secret);

}  // namespace kc
