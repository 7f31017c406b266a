#pragma once
// Ending the running application: the text it put on the clipboard is handed
// to the desktop's clipboard manager first, since the X11 clipboard lives only
// as long as the process that serves it.
//
// Threading: main thread only.

namespace velquin {

// Hands the clipboard over, then ends the process at once with `status`.
[[noreturn]] void quit_app_process(int status);

// From here on TERM, HUP and INT end the application as Quit does, from the
// main loop.
void quit_on_termination_signals();

}  // namespace velquin
