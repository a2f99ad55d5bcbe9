#include "main/chat_phase.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>

#include "config/config.hpp"
#include "main/login_screen.hpp"
#include "net/proxy.hpp"
#include "tui/chat_list.hpp"
#include "tui/frame.hpp"
#include "tui/terminal.hpp"
#include "ws/ctrl_c_watcher.hpp"

namespace kc {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Standard input has ended during the chat phase: leave the way Ctrl+C does,
// keeping the session file so that the next start resumes it.
asio::awaitable<void> end_chat_phase_after_input_ended(ShellContext& context) {
  co_await context.realtime->send_presence_inactive_and_flush(CTRL_C_SEND_LIMIT);
  context.realtime->stop();
  end_process(0);
}

// While the chat phase runs, a token pair the client renews is saved at once. A
// server that rotates refresh tokens accepts only the newest, so the next start
// must find that one, whether this one ends by "0" or by Ctrl+C. A failed save
// is not shown: the next start then asks for the login. Renewals come from the
// screens' requests and from the realtime channel on a worker thread, so the
// saved session is kept here under a lock of its own rather than in the context.
class KeepRenewedTokens {
 public:
  explicit KeepRenewedTokens(ShellContext& context)
      : client_(context.client), saved_(std::make_shared<Saved>(context.session)) {
    client_.on_tokens_renewed([saved = saved_](const std::string& access, const std::string& refresh) {
      std::lock_guard lock(saved->mutex);
      if (!saved->session) return;
      saved->session->access_token = access;
      saved->session->refresh_token = refresh;
      (void)save_session(*saved->session);
    });
  }
  ~KeepRenewedTokens() { client_.on_tokens_renewed(nullptr); }
  KeepRenewedTokens(const KeepRenewedTokens&) = delete;
  KeepRenewedTokens& operator=(const KeepRenewedTokens&) = delete;

  // From now on renewed pairs belong to `session`; none: they are not saved (the
  // session file is about to go), and a renewal still under way cannot bring
  // the file back.
  void follow(std::optional<Session> session) {
    std::lock_guard lock(saved_->mutex);
    saved_->session = std::move(session);
  }

 private:
  struct Saved {
    explicit Saved(Session start) : session(std::move(start)) {}
    std::mutex mutex;
    std::optional<Session> session;  // guarded by mutex
  };

  ApiClient& client_;
  const std::shared_ptr<Saved> saved_;
};

asio::awaitable<Status> relogin_after_rejection(ShellContext& context, KeepRenewedTokens& keep_renewed_tokens) {
  keep_renewed_tokens.follow(std::nullopt);
  if (Status deleted = delete_session(); !deleted) co_return deleted;
  context.realtime->stop();
  Result<Session> session = co_await login_screen(context.client, context.server_url, context.console);
  if (!session) co_return std::move(session).error();
  context.session = std::move(*session);
  // The new pair first: a renewal of the old login finishing now is then dropped.
  context.client.set_tokens(context.session.access_token, context.session.refresh_token);
  keep_renewed_tokens.follow(context.session);
  context.realtime->start(context.server_url, context.client.token_source());
  co_await pause(context.pauses.realtime_start);
  co_return Status{};
}

asio::awaitable<void> quit_client(ShellContext& context) {
  context.realtime->send_presence_inactive();
  co_await pause(context.pauses.presence_flush);
  context.realtime->stop();
  (void)restore_terminal();
  // Give up the shell's end of the event queue; the Ctrl+C watcher keeps the channel.
  context.events = EventReceiver(nullptr);
  context.realtime.reset();
}

void draw_chat_screen(const OpenChat& chat, Console& console) {
  console.clear_screen();
  std::string frame = screen_header();
  frame.append(chat_frame_line(chat.title)).append("\n");
  frame.append(chat_frame_line("чат")).append("\n");
  frame.append(FRAME_BORDER).append("\n\n");
  frame.append(render_messages(chat.messages, chat.names, chat.own_user_id));
  console.print_out(frame);
}

}  // namespace

bool is_back_command(std::string_view answer) {
  if (answer == "0") return true;
  auto equals_ignoring_ascii_case = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != b[i]) return false;
    }
    return true;
  };
  return equals_ignoring_ascii_case(answer, "/exit") || equals_ignoring_ascii_case(answer, "/back");
}

void discard_pending_events(EventReceiver& events) {
  std::vector<protocol::Event> discarded;
  events.receive_all(discarded);
}

std::vector<protocol::Event> collect_pending_events(EventReceiver& events) {
  std::vector<protocol::Event> collected;
  events.receive_all(collected);
  return collected;
}

asio::awaitable<ShellContext> start_realtime(const Runtime& runtime, SelectedServer selected, Session session,
                                             ShellPauses pauses) {
  selected.client.set_tokens(session.access_token, session.refresh_token);
  RealtimeOptions realtime_options;
  realtime_options.find_proxy = net::system_proxy();
  realtime_options.extra_trust_anchors_pem = extra_trust_anchors_pem();
  RealtimeChannel::Created created = RealtimeChannel::create(runtime.background, std::move(realtime_options));
  created.channel->start(selected.server_url, selected.client.token_source());
  spawn_ctrl_c_watcher(runtime.background, created.channel, [] { end_process(0); });
  co_await pause(pauses.realtime_start);
  std::string user_name = protocol::read_user(session.user).username.text_or_empty();
  co_return ShellContext{runtime.console, std::move(selected.client), std::move(selected.server_url), std::move(session),
                         std::move(created.channel), std::move(created.events), std::move(user_name), pauses};
}

asio::awaitable<Status> chat_list_loop(ShellContext& context) {
  KeepRenewedTokens keep_renewed_tokens(context);
  for (;;) {
    discard_pending_events(context.events);
    Result<std::vector<protocol::ChatItem>> chats = co_await context.client.chats();
    if (!chats) {
      const ApiError& error = chats.error();
      if (error.kind() == ApiError::Kind::Server && error.status() == 401) {
        if (Status relogged = co_await relogin_after_rejection(context, keep_renewed_tokens); !relogged) {
          co_return relogged;
        }
        continue;
      }
      co_return error;
    }
    ChatListChoice choice = show_chat_list(*chats, context.user_name, context.console);
    switch (choice.kind) {
      case ChatListChoice::Kind::Reload:
        // An empty answer after the end of input would reload forever.
        if (context.console.input_ended()) co_await end_chat_phase_after_input_ended(context);
        break;
      case ChatListChoice::Kind::Open:
        co_await chat_screen((*chats)[choice.number - 1], context);
        break;
      case ChatListChoice::Kind::Quit:
        keep_renewed_tokens.follow(std::nullopt);
        if (Status deleted = delete_session(); !deleted) co_return deleted;
        co_await quit_client(context);
        co_return Status{};
    }
  }
}

asio::awaitable<void> chat_screen(const protocol::ChatItem& item, ShellContext& context) {
  const protocol::User own_user = protocol::read_user(context.session.user);
  OpenChat chat;
  chat.chat_id = item.id();
  chat.title = item.title();
  chat.own_user_id = own_user.id.text_or_empty();

  if (Result<std::vector<protocol::Member>> members = co_await context.client.members(chat.chat_id)) {
    chat.members = std::move(*members);
  } else if (item.members) {
    chat.members = *item.members;
  }
  chat.names = build_user_names(own_user, item, chat.members);
  if (Result<std::vector<protocol::Message>> messages = co_await context.client.messages(chat.chat_id, MESSAGE_PAGE_SIZE)) {
    chat.messages = std::move(*messages);
  }
  (void)co_await context.client.mark_read(chat.chat_id);

  for (;;) {
    apply_chat_events(chat.messages, chat.chat_id, collect_pending_events(context.events));
    draw_chat_screen(chat, context.console);
    std::string answer = context.console.prompt_line("введите текст: ");
    if (answer.empty()) {
      // An empty answer after the end of input would redraw forever.
      if (context.console.input_ended()) co_await end_chat_phase_after_input_ended(context);
      continue;
    }
    if (is_back_command(answer)) co_return;
    Result<std::optional<protocol::Message>> sent = co_await context.client.send_message(chat.chat_id, answer);
    if (!sent) {
      context.console.print_err("ошибка отправки: " + sent.error().text() + "\n");
    } else if (*sent) {
      chat.messages.push_back(std::move(**sent));
    } else if (Result<std::vector<protocol::Message>> reloaded =
                   co_await context.client.messages(chat.chat_id, MESSAGE_PAGE_SIZE)) {
      chat.messages = std::move(*reloaded);
    }
  }
}

}  // namespace kc
