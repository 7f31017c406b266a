#pragma once
// Delivery of the finished text: onto the clipboard, and pasted into the
// application in front with the paste shortcut. What was on the clipboard
// before is not kept.
//
// Threading: both operations may be called from any thread, the main thread
// included (the platform keeps the main loop turning while they wait for
// it). One lock covers writing the clipboard and the keystroke that pastes
// it, so overlapping pastes each paste their own text, in the order they took
// it; `paste_text` holds it for at least 46 ms, and while it waits for a held
// modifier key. A write that comes within 2 s of a paste's keystroke, before
// the paste's target has read the clipboard, waits under the lock for that
// read, up to those 2 s.

#include <memory>
#include <string>

#include "platform/paste.h"
#include "util/clock.h"
#include "util/result.h"

namespace velquin {

// An empty text succeeds without touching the clipboard.
Result<void> set_clipboard_text(const std::string& text);

// Why a paste left the text only on the clipboard: a modifier key stayed
// down for as long as the paste waited for it.
inline constexpr const char* kModifierHeldText =
    "Uma tecla modificadora continuou pressionada; o texto ficou só na área de transferência";

// The clipboard write, 30 ms, then modifier down, 8 ms, a click of "v", 8 ms,
// modifier up. While the user holds a modifier key (the dictation key, say)
// the paste waits for it to come up, up to two minutes, before it writes the
// clipboard. Still down then, the text is left on the clipboard and the
// paste gives `kModifierHeldText`; the next write, paste or copy, puts that
// text before its own, unless an application read it first (the user
// pasting it by hand), so a long hold loses no text. An empty text succeeds
// without touching anything. The key events' own success is not looked at.
Result<void> paste_text(const std::string& text);

// Hands the clipboard's text to the desktop's clipboard manager, so that a
// copied text outlives the process; returns at once where none runs. Main
// thread only, before the process ends.
void hand_over_clipboard();

// The layer and the clock the two use; the Linux layer and the system clock
// until a test installs others. Forgets the pasteboard found so far.
void install_paste_system(std::shared_ptr<platform::PasteSystem> system,
                          Clock& clock = system_clock());

}  // namespace velquin
