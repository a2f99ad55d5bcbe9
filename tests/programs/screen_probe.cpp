// Shows one screen through the console layer so tests can check the exact bytes:
//   screen_probe list <items as a JSON array> <username>   (prints the choice after it)
//   screen_probe messages <messages as a JSON array> <own user id>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tui/chat_list.hpp"
#include "tui/chat_view.hpp"
#include "tui/terminal.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string_view mode = argv[1];
  const kc::Json parsed = kc::Json::parse(argv[2], nullptr, false);
  if (!parsed.is_array()) return 2;

  if (mode == "list") {
    std::vector<kc::protocol::ChatItem> items;
    for (const kc::Json& record : parsed) items.push_back(kc::protocol::read_chat_item(record));
    const kc::ChatListChoice choice = kc::show_chat_list(items, argv[3], kc::terminal_console());
    using Kind = kc::ChatListChoice::Kind;
    switch (choice.kind) {
      case Kind::Quit:
        std::printf("CHOICE quit\n");
        break;
      case Kind::Reload:
        std::printf("CHOICE reload\n");
        break;
      case Kind::Open:
        std::printf("CHOICE open %llu\n", static_cast<unsigned long long>(choice.number));
        break;
    }
    return 0;
  }
  if (mode == "messages") {
    std::vector<kc::protocol::Message> messages;
    for (const kc::Json& record : parsed) messages.push_back(kc::protocol::read_message(record));
    kc::print_out(kc::render_messages(messages, kc::UserNames{}, argv[3]));
    return 0;
  }
  return 2;
}
