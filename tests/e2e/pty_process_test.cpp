// The pseudo-terminal driver itself: what a started program inherits.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/pty.hpp"

namespace kc::test {
namespace {

// A descriptor opened without close-on-exec (as Asio opens its sockets) stays
// with this process only: a started client that held a test server's listening
// socket would keep the port accepting after that server stopped.
TEST(PtyProcessTest, AStartedProgramInheritsOnlyTheStandardStreams) {
  // A number far from any the shell below opens for itself.
  const int opened = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(opened, 0);
  const int socket = ::dup2(opened, 200);
  ::close(opened);
  ASSERT_EQ(socket, 200);
  const std::string inherited = std::to_string(socket);

  for (bool through_pty : {true, false}) {
    SCOPED_TRACE(through_pty ? "pseudo-terminal" : "pipes");
    ProcessOptions options;
    options.argv = {"/bin/sh", "-c", "ls /proc/$$/fd | tr '\\n' ' '; echo"};
    options.separate_stdout = true;
    std::string listing;
    if (through_pty) {
      PtyProcess process(options);
      ASSERT_EQ(process.wait_exit(), 0);
      listing = process.standard_output();
    } else {
      ProcessResult result = run_process(options, std::nullopt);
      ASSERT_EQ(result.exit_code, 0);
      listing = result.out;
    }
    // The shell's own descriptor for the listing may appear; the socket must not.
    EXPECT_EQ((" " + listing).find(" " + inherited + " "), std::string::npos) << listing;
    EXPECT_NE(listing.find("0 1 2"), std::string::npos) << listing;
  }
  ::close(socket);
}

}  // namespace
}  // namespace kc::test
