#pragma once
// Where the admin commands get a new password: typed twice on the terminal
// with echo off, the first line of standard input when that is no terminal, or
// made up at random.

#include <iosfwd>
#include <string>
#include <string_view>

#include "server/core/result.hpp"

namespace kc::server {

// Whether the process's standard input is a terminal.
bool standard_input_is_terminal();

// Asks for the password of `username` twice, the prompts on `prompts`, the
// answers read from `in` while the terminal on standard input echoes nothing.
// Invalid when the two differ, or when input ends first.
Result<std::string> ask_new_password(std::istream& in, std::ostream& prompts, std::string_view username);

// The first line of `in`, without its line break; Invalid when there is none.
Result<std::string> read_password_line(std::istream& in);

// A strong password: 20 characters drawn at random from letters and digits
// that cannot be taken for one another (no 0 O o 1 l I).
Result<std::string> random_password();

}  // namespace kc::server
