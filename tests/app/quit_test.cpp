// The signals a logout or `kill` sends end the app as Quit does: the
// clipboard handed to the desktop's clipboard manager, then status 0.
#include "app/quit.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include "ending_child.h"

namespace velquin {
namespace {

TEST(QuitOnTerminationSignals, EachEndsTheAppAsQuitDoes) {
  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal);
    const testing::EndedChild ended = testing::run_ending_child("texto copiado", [signal] {
      quit_on_termination_signals();
      ::kill(::getpid(), signal);
      // The quit comes from the loop, as in the running app.
      g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    });
    EXPECT_EQ(ended.exit_code, 0);
    EXPECT_EQ(ended.handed_over, "texto copiado");
  }
}

}  // namespace
}  // namespace velquin
