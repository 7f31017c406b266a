/*
 * Builds the tray icon with its menu and routes the user's gestures to the rest of the
 * application. `build_tray_icon` gathers picture, entries and handlers into one description, has
 * the factory make the icon, then stores the two changing items and registers the icon so that the
 * status and update code can reach them. Later selections come back by item id to
 * `on_tray_menu_event`, and left clicks to `on_tray_icon_event`. The handlers hold the application
 * weakly and do nothing once it is gone.
 */
#include "tray/tray_menu.h"

#include "dictation/dictation.h"
#include "shell/assets.h"
#include "status/tray_menu_items.h"
#include "tray/update_entry.h"
#include "util/logging.h"

namespace velquin {

namespace {

// Handlers hold the handle weakly: the icon lives until the process ends.
template <class F>
std::function<void()> with_app(AppHandle& app, F body) {
  // Locks the handle when the posted call runs, not when it is posted, so the application may go
  // away in between.
  return [weak = app.weak_from_this(), body] {
    if (std::shared_ptr<AppHandle> handle = weak.lock()) body(*handle);
  };
}

}  // namespace

std::vector<platform::TrayMenuEntry> tray_menu_entries() {
  using platform::TrayMenuEntry;
  // The ids tie the entries to `on_tray_menu_event` and to the items kept by `build_tray_icon`;
  // change them together. The status line is disabled because it only informs.
  return {
      {"status", "Velquin: Verificando…", false},
      TrayMenuEntry::separator(),
      {"record", "Gravar / Parar", true},
      {"settings", "Configurações...", true},
      TrayMenuEntry::separator(),
      {"update", "Verificar atualizações...", true},
      TrayMenuEntry::separator(),
      {"quit", "Sair do Velquin", true},
  };
}

// An absent picture and a failed decompression both give an empty vector, which `build_tray_icon`
// treats as failure.
std::vector<std::uint8_t> tray_icon_png() {
  const shell::EmbeddedAsset* asset = shell::embedded_icons().find("tray-22x22.png");
  if (!asset) return {};
  Result<std::string> bytes = shell::decompress(*asset);
  if (!bytes) return {};
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

std::shared_ptr<platform::TrayIcon> build_tray_icon(AppHandle& app,
                                                    const TrayIconFactory& factory) {
  platform::TrayIconDescription icon_description;
  icon_description.id = kTrayIconId;
  icon_description.png = tray_icon_png();
  if (icon_description.png.empty()) {
    logging::lib()->error("Falha ao criar o ícone da bandeja: {}",
        "picture tray-22x22.png is missing");
    return nullptr;
  }
  icon_description.template_image = true;
  icon_description.menu = tray_menu_entries();
  // A left click is reserved for the main window, so it must not open the menu.
  icon_description.menu_on_left_click = false;
  std::weak_ptr<AppHandle> weak = app.weak_from_this();
  icon_description.on_left_click = [weak] {
    if (std::shared_ptr<AppHandle> handle = weak.lock()) on_tray_icon_event(*handle);
  };
  icon_description.on_menu_item = [weak](const std::string& id) {
    if (std::shared_ptr<AppHandle> handle = weak.lock()) on_tray_menu_event(*handle, id);
  };

  // The description is moved away here and must not be read afterwards.
  Result<std::shared_ptr<platform::TrayIcon>> icon = factory(std::move(icon_description));
  if (!icon) {
    logging::lib()->error("Falha ao criar o ícone da bandeja: {}", icon.error());
    return nullptr;
  }
  {
    // The block frees the cell before the icon is registered. Each stored item shares ownership of
    // the icon, so the cell also keeps it alive.
    auto items = tray_menu_items().lock();
    // A poisoned cell stays as it is; the texts then simply do not change.
    if (items) *items = TrayMenuItems{{*icon, "update"}, {*icon, "status"}};
  }
  // From here `find_tray_icon` finds the icon, and status refreshes reach its tooltip.
  platform::register_tray_icon(*icon);
  if (!(*icon)->state().tray_present) {
    logging::lib()->warn(
        "Nenhuma bandeja do sistema recebeu o ícone do Velquin (é preciso uma bandeja XEmbed; "
        "no GNOME, a extensão de bandeja). Para abrir a janela principal, execute o Velquin de novo.");
  }
  return *icon;
}

void on_tray_menu_event(AppHandle& app, const std::string& id) {
  if (id == "settings") {
    (void)app.post_to_main(with_app(app, [](AppHandle& handle) { handle.open_main_window(); }));
  } else if (id == "record") {
    std::shared_ptr<AppState> state = app.state();
    if (!state) return;
    // One entry serves both ways: the flag read at the moment of selection decides between
    // stopping and starting.
    if (state->is_recording->load(std::memory_order_acquire)) {
      stop_dictation(app, *state);
    } else {
      start_dictation(app, *state);
    }
  } else if (id == "update") {
    tray_update_task(app);
  } else if (id == "quit") {
    // At once, as asked: no window closes, a running dictation is dropped and
    // a partial download keeps its file for a later resumption.
    app.quit(0);
  }
  // "status" and unknown ids do nothing.
}

void on_tray_icon_event(AppHandle& app) {
  (void)app.post_to_main(with_app(app, [](AppHandle& handle) { handle.toggle_main_window(); }));
}

}  // namespace velquin
