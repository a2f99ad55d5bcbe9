// Ctrl+C during the chat phase, in a real process under a pseudo-terminal.
#include <gtest/gtest.h>

#include <functional>

#include "main/entry.hpp"
#include "support/pty.hpp"
#include "support/ws_peer.hpp"

namespace kc {
namespace {

using namespace std::chrono_literals;
using test::Clock;

// Both announcements are compared as whole texts, so key order and spacing count as well as
// content.
constexpr std::string_view kPresenceActive = R"({"payload":{"reason":"console"},"type":"presence.active"})";
constexpr std::string_view kPresenceInactive = R"({"payload":{"reason":"console_exit"},"type":"presence.inactive"})";

struct Interrupt {
  const char* name;
  std::function<void(test::PtyProcess&)> press;
};

// The first way sends byte 0x03 through the terminal, as the key press would; the second signals
// the process without any typing. Both must lead to the same exit.
const Interrupt kInterrupts[] = {
    {"Ctrl+C typed at the terminal", [](test::PtyProcess& p) { p.send("\x03"); }},
    {"SIGINT sent to the process", [](test::PtyProcess& p) { p.interrupt(); }},
};

TEST(WsCtrlCTest, AnnouncesLeavingAndEndsAtOnceWithCodeZero) {
  for (const Interrupt& interrupt : kInterrupts) {
    SCOPED_TRACE(interrupt.name);
    test::WsPeer peer;
    test::PtyProcess probe({{test::test_program("ws_ctrl_c_probe"), peer.server_url(), "T"}});
    // The first announcement must have reached the server before the interrupt, otherwise there
    // might be no session on which to announce leaving.
    ASSERT_TRUE(peer.wait_for_session_frames(0, 1));
    ASSERT_TRUE(probe.wait_for("> "));
    EXPECT_TRUE(probe.running());

    auto pressed_at = Clock::now();
    interrupt.press(probe);
    EXPECT_EQ(probe.wait_exit(10s), 0);
    // This is the real time limit. The 10 s given to wait_exit just keeps a hanging process from
    // blocking the test for good.
    EXPECT_LT(Clock::now() - pressed_at, 2s);
    // The prompt is searched for without its first character, so a match does not depend on how
    // that character shows up in the terminal output.
    EXPECT_EQ(probe.output().find(std::string(EXIT_PROMPT).substr(1)), std::string::npos) << probe.output();

    // The server may read the last frame after the process has gone, so the test waits for it
    // before comparing.
    ASSERT_TRUE(peer.wait_for_session_frames(0, 2));
    auto frames = peer.frames_of(0);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].data, kPresenceActive);
    EXPECT_EQ(frames[1].data, kPresenceInactive);
  }
}

TEST(WsCtrlCTest, WithoutASessionNothingIsSentAndTheProcessStillEndsWithZero) {
  test::WsPeer peer;
  test::PtyProcess probe({{test::test_program("ws_ctrl_c_probe"), peer.server_url(), ""}});
  ASSERT_TRUE(probe.wait_for("> "));
  probe.send("\x03");
  EXPECT_EQ(probe.wait_exit(10s), 0);
  EXPECT_EQ(probe.output().find(std::string(EXIT_PROMPT).substr(1)), std::string::npos) << probe.output();
  // Counting TCP connections is stricter than counting frames: with an empty last argument the
  // probe must not even connect.
  EXPECT_EQ(peer.tcp_connections(), 0u);
}

}  // namespace
}  // namespace kc
