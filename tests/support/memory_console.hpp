#pragma once
// A console in memory for in-process screen tests: input comes from a script,
// standard output and standard error are kept apart, and a clear of the screen
// is written into the output as "\f", so a test can compare whole screens.

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/console.hpp"
#include "util/unicode.hpp"

namespace kc::test {

class MemoryConsole final : public Console {
 public:
  // One step per read. A step may act first (change a fake server, push an
  // event) and then give the line typed.
  using Step = std::function<std::string()>;

  static Step line(std::string text) {
    return [text = std::move(text)] { return text; };
  }

  explicit MemoryConsole(std::vector<Step> script) : script_(script.begin(), script.end()) {}

  std::string prompt_line(std::string_view prompt) override {
    print_out(prompt);
    return trim_unicode(next());
  }

  std::string prompt_hidden(std::string_view prompt) override {
    print_out(prompt);
    std::string typed = next();
    print_out("\n");
    return typed;
  }

  void clear_screen() override { out_ += '\f'; }
  bool input_ended() const override { return false; }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  bool script_done() const { return script_.empty(); }

 protected:
  void write_out(std::string_view safe_text) override { out_.append(safe_text); }
  void write_err(std::string_view safe_text) override { err_.append(safe_text); }

 private:
  std::string next() {
    if (script_.empty()) {
      // A screen asked for more than the test wrote: stop loudly rather than let
      // an end of input end the test process with code 0.
      std::fprintf(stderr, "MemoryConsole: the script ran out; output so far:\n%s\n", out_.c_str());
      std::abort();
    }
    Step step = std::move(script_.front());
    script_.pop_front();
    return step();
  }

  std::deque<Step> script_;
  std::string out_;
  std::string err_;
};

}  // namespace kc::test
