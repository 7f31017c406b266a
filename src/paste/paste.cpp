#include "paste/paste.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "util/locked.h"
#include "util/logging.h"

namespace velquin {

namespace {

using namespace std::chrono_literals;

constexpr auto kClipboardSettle = 30ms;
constexpr auto kBetweenKeys = 8ms;
// A key held for the next push-to-talk sentence stays down as long as the
// user speaks, so the bound is generous.
constexpr auto kModifierReleaseBound = 120s;
constexpr auto kModifierPoll = 20ms;
// How long the next clipboard write waits for a paste's target to read the
// text: a target with nothing to paste into never does.
constexpr auto kTargetReadBound = 2s;
constexpr auto kReadPoll = 5ms;

struct Installed {
  std::shared_ptr<platform::PasteSystem> system;
  Clock* clock = nullptr;
  std::uint64_t generation = 0;
};

Locked<Installed>& installed_paste() {
  static Locked<Installed> cell;
  return cell;
}

// A paste whose target may not have read the clipboard yet: the target asks
// for it only when it handles the shortcut, and a write before then would
// have it paste the next text instead.
struct UnreadPaste {
  std::uint64_t reads_before = 0;
  Clock::time_point sent;
};

// What pastes that gave up waiting for a held modifier would have typed, in
// their order. The user was told it is on the clipboard, so the next text
// must not take its place there: the next write puts it in front of its own
// text, unless somebody has read it by then (the user pasting it by hand).
struct KeptTexts {
  std::string text;
  std::uint64_t reads_at_write = 0;
};

struct PasteboardCell {
  // The general pasteboard, found at the first successful lookup and kept.
  std::shared_ptr<platform::Pasteboard> pasteboard;
  std::optional<UnreadPaste> last_paste;
  std::optional<KeptTexts> kept;
};

// Its lock serialises every clipboard write and every paste of the process.
Locked<PasteboardCell>& pasteboard_cell() {
  static Locked<PasteboardCell> cell;
  return cell;
}

Installed current() {
  auto guard = installed_paste().lock();
  if (!guard->system) {
    guard->system = platform::make_linux_paste_system();
    guard->clock = &system_clock();
  }
  return *guard;
}

// Each thread keeps the simulator it made, for the layer it made it from.
struct ThreadKeyboard {
  std::uint64_t generation = 0;
  std::unique_ptr<platform::KeyboardSimulator> simulator;
};
thread_local ThreadKeyboard t_keyboard;

platform::KeyboardSimulator* thread_keyboard(const Installed& layer) {
  if (t_keyboard.generation != layer.generation) {
    t_keyboard.simulator.reset();
    t_keyboard.generation = layer.generation;
  }
  if (!t_keyboard.simulator) t_keyboard.simulator = layer.system->create_keyboard_simulator();
  return t_keyboard.simulator.get();
}

// Keeps the last paste's text on the clipboard until its target has read it,
// or for as long as a target may take to.
void await_last_paste_read(PasteboardCell& cell, Clock& clock) {
  if (!cell.last_paste) return;
  const Clock::time_point deadline = cell.last_paste->sent + kTargetReadBound;
  while (cell.pasteboard->reads() == cell.last_paste->reads_before && clock.now() < deadline) {
    clock.sleep_until(std::min(deadline, clock.now() + kReadPoll));
  }
  cell.last_paste.reset();
}

// The cell's lock is held by the callers of these.

Result<void> find_pasteboard(PasteboardCell& cell, const Installed& layer) {
  if (!cell.pasteboard) {
    cell.pasteboard = layer.system->general_pasteboard();
    if (!cell.pasteboard) return make_error("Falha ao acessar área de transferência");
  }
  return ok_result();
}

// The clipboard write proper.
Result<void> write_locked(PasteboardCell& cell, const Installed& layer, const std::string& text) {
  if (Result<void> found = find_pasteboard(cell, layer); !found) return found;
  await_last_paste_read(cell, *layer.clock);
  Result<void> written = cell.pasteboard->write_text(text);
  if (!written) {
    return make_error("Falha ao definir texto na área de transferência: " + written.error());
  }
  return ok_result();
}

// The kept texts nobody has read yet, which the next write goes behind.
// Texts are kept only once the pasteboard is found.
std::string unread_kept(PasteboardCell& cell) {
  if (cell.kept && cell.pasteboard->reads() != cell.kept->reads_at_write) cell.kept.reset();
  return cell.kept ? cell.kept->text : std::string();
}

// Writes `text` behind the kept texts; once that is on the clipboard they
// are delivered, as far as this process goes.
Result<void> write_after_kept(PasteboardCell& cell, const Installed& layer, const std::string& text) {
  Result<void> written = write_locked(cell, layer, unread_kept(cell) + text);
  if (written) cell.kept.reset();
  return written;
}

// Leaves the text of a paste that cannot send its keystroke on the
// clipboard, behind the kept texts, and keeps them all for the next write.
Result<void> keep_locked(PasteboardCell& cell, const Installed& layer, const std::string& text) {
  if (Result<void> found = find_pasteboard(cell, layer); !found) return found;
  const std::string block = unread_kept(cell) + text;
  Result<void> written = write_locked(cell, layer, block);
  cell.kept = KeptTexts{block, cell.pasteboard->reads()};
  return written;
}

// True once no modifier key is down; false when one still is at the bound.
// A modifier held by the user would turn the synthetic Control+V into
// another shortcut, which pastes nothing.
bool await_modifiers_released(platform::KeyboardSimulator& keyboard, Clock& clock) {
  if (!keyboard.modifier_held()) return true;
  logging::get("velquin_lib::paste")->info("Aguardando soltar a tecla modificadora para colar.");
  const Clock::time_point deadline = clock.now() + kModifierReleaseBound;
  while (clock.now() < deadline) {
    clock.sleep_until(std::min(deadline, clock.now() + kModifierPoll));
    if (!keyboard.modifier_held()) return true;
  }
  return false;
}

// Lets go of the modifier however the keystroke ends.
class HeldModifier {
 public:
  explicit HeldModifier(platform::KeyboardSimulator& keyboard) : keyboard_(keyboard) {
    (void)keyboard_.key_down(platform::PasteKey::modifier);
  }
  ~HeldModifier() { (void)keyboard_.key_up(platform::PasteKey::modifier); }
  HeldModifier(const HeldModifier&) = delete;
  HeldModifier& operator=(const HeldModifier&) = delete;

 private:
  platform::KeyboardSimulator& keyboard_;
};

}  // namespace

Result<void> set_clipboard_text(const std::string& text) {
  if (text.empty()) return ok_result();
  const Installed layer = current();
  return layer.system->run_blocking([&]() -> Result<void> {
    auto cell = pasteboard_cell().lock();
    if (!cell) return make_error(std::string("Erro interno ao acessar área de transferência: ") +
                                 kPoisonedLockText);
    return write_after_kept(*cell, layer, text);
  });
}

Result<void> paste_text(const std::string& text) {
  if (text.empty()) return ok_result();
  const Installed layer = current();
  return layer.system->run_blocking([&]() -> Result<void> {
    auto cell = pasteboard_cell().lock();
    if (!cell) return make_error(std::string("Erro interno ao acessar área de transferência: ") +
                                 kPoisonedLockText);
    if (Result<void> found = find_pasteboard(*cell, layer); !found) return found;
    platform::KeyboardSimulator* keyboard = thread_keyboard(layer);
    if (!keyboard) {
      Result<void> written = write_after_kept(*cell, layer, text);
      if (!written) return written;
      return make_error("Teclado virtual não inicializado");
    }
    // The lock stays held while waiting, so later pastes keep their turn. The
    // clipboard is written only once the keystroke can follow: a copy the
    // user makes meanwhile is not what gets pasted.
    if (!await_modifiers_released(*keyboard, *layer.clock)) {
      Result<void> kept = keep_locked(*cell, layer, text);
      if (!kept) return kept;
      return make_error(kModifierHeldText);
    }
    Result<void> written = write_after_kept(*cell, layer, text);
    if (!written) return written;

    layer.clock->sleep_for(kClipboardSettle);
    {
      HeldModifier modifier(*keyboard);
      layer.clock->sleep_for(kBetweenKeys);
      const std::uint64_t reads_before = cell->pasteboard->reads();
      (void)keyboard->key_click(platform::PasteKey::v);
      cell->last_paste = UnreadPaste{reads_before, layer.clock->now()};
      layer.clock->sleep_for(kBetweenKeys);
    }
    logging::get("velquin_lib::paste")->info("Texto colado com sucesso na aplicação ativa.");
    return ok_result();
  });
}

void hand_over_clipboard() { current().system->store_clipboard(); }

void install_paste_system(std::shared_ptr<platform::PasteSystem> system, Clock& clock) {
  {
    auto guard = installed_paste().lock();
    guard->system = std::move(system);
    guard->clock = &clock;
    ++guard->generation;
  }
  auto cell = pasteboard_cell().lock();
  *cell = PasteboardCell{};
}

}  // namespace velquin
