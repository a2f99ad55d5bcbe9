#pragma once
// A console that swallows every text (after the usual neutralisation) and answers
// every prompt with an empty line.

#include <string>
#include <string_view>

#include "tui/console.hpp"

namespace kc::bench {

class NullConsole final : public Console {
 public:
  std::string prompt_line(std::string_view prompt) override {
    print_out(prompt);
    return {};
  }
  std::string prompt_hidden(std::string_view prompt) override { return prompt_line(prompt); }
  void clear_screen() override {}
  bool input_ended() const override { return false; }

 protected:
  void write_out(std::string_view) override {}
  void write_err(std::string_view) override {}
};

}  // namespace kc::bench
