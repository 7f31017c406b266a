#pragma once
// Delivery of the finished text: onto the clipboard, and pasted into the
// application in front with the paste shortcut. What was on the clipboard
// before is not kept.
//
// Threading: both operations may be called from any thread, the main thread
// included (the platform keeps the main loop turning while they wait for
// it). One lock covers writing the clipboard and the keystroke that pastes
// it, so overlapping pastes each paste their own text; `paste_text` holds it
// for at least 46 ms.

#include <memory>
#include <string>

#include "platform/paste.h"
#include "util/clock.h"
#include "util/result.h"

namespace velquin {

// An empty text succeeds without touching the clipboard.
Result<void> set_clipboard_text(const std::string& text);

// The clipboard write, 30 ms, then modifier down, 8 ms, a click of "v", 8 ms,
// modifier up. An empty text succeeds without touching anything. The key
// events' own success is not looked at.
Result<void> paste_text(const std::string& text);

// The layer and the clock the two use; the Linux layer and the system clock
// until a test installs others. Forgets the pasteboard found so far.
void install_paste_system(std::shared_ptr<platform::PasteSystem> system,
                          Clock& clock = system_clock());

}  // namespace velquin
