"""The settings page in the real app's WebKitGTK window, driven by WebKitWebDriver.

    python3 settings_page_test.py --app PATH --group rules|app [--driver PATH]

Run under Xvfb. `failures` runs on the shell's test host (--app is then the
host), which refuses the app's commands. `rules`: the page's own rules (dictionary text, level meter,
featured-model choice, download box) in the real web view, through the
functions the page keeps reachable. `app`: the page against the real
app's commands: settings reaching config.json, the dictionary's delay, the
language rules, a model download from a local HTTP server, its deletion and
a disk scan.
"""

import argparse
import collections
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support", "webdriver"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from velquin_webdriver import (  # noqa: E402
    ELEMENT, ENDLESS_ANIMATIONS, PATIENCE_S, Checks, Driver, WebDriverError, element_pixels, expect, held_timers,
    open_page, wait_until)
import http_server  # noqa: E402

MAKE_MODEL = os.path.join(HERE, "..", "engine", "fixtures", "make_ggml_whisper.py")
PAGE = "velquin://localhost/settings.html"

# Invokes a command and reports {ok, value|error}.
INVOKE = """
const [name, args, done] = arguments;
window.__VELQUIN__.invoke(name, args).then(
  (value) => done({ok: true, value: value}),
  (error) => done({ok: false, error: error}));
"""

# The page's delayed work (the dictionary's delay, the scan feedback's), held
# for the test to run.
FAKE_TIMERS = held_timers("settings.js")


def model(model_id, language_code, scope, recommended_for=(), is_recommended=False):
    return {"model_id": model_id, "language_code": language_code, "scope": scope,
            "recommended_for": list(recommended_for), "is_recommended": is_recommended}


# A small catalogue with the fields the featured-model rule reads.
CATALOGUE = [
    model("turbo", "pt", "any", ["pt", "multi"], True),
    model("small", "pt", "any"),
    model("small-en", "en", "en", ["en"], True),
    model("base-en", "en", "en"),
    model("base", "multi", "any"),
]

BOX_VIEW = """
const $ = (id) => document.getElementById(id);
const shown = ['idle', 'active', 'complete', 'error'].filter((s) => !$('box-' + s).hidden);
return {
  box: shown,
  chip: $('featured-status').textContent,
  chip_installed: $('featured-status').classList.contains('installed'),
  percent: $('progress-percent').textContent,
  bar: $('progress-bar').style.width,
  bytes: $('progress-bytes').textContent,
  speed: $('progress-speed').textContent,
  eta: $('progress-eta').textContent,
  error: $('download-error').textContent,
  markup: $('download-error').children.length,
  download_disabled: $('download-button').disabled,
  retry_disabled: $('retry-button').disabled,
};
"""

LANGUAGE_VIEW = """
const $ = (id) => document.getElementById(id);
const active = (sel) => Array.from(document.querySelectorAll(sel + ' .chip.active')).map((c) => c.dataset.lang);
return {
  primary: active('#primary-chips'),
  secondary: active('#secondary-chips'),
  disabled: Array.from(document.querySelectorAll('#secondary-chips .chip:disabled')).map((c) => c.dataset.lang),
  secondary_hidden: $('secondary-section').hidden,
  auto_detect: $('auto-detect').checked,
  auto_detect_disabled: $('auto-detect').disabled,
  featured: $('featured-name').textContent,
  subtitle: $('language-subtitle').textContent,
  grid: Array.from(document.querySelectorAll('#catalog-grid .model-card')).map((c) => c.dataset.modelId),
};
"""


# The scan button's text, whether it is disabled, and the feedback line.
SCAN_VIEW = """
const b = document.getElementById('scan-button'), f = document.getElementById('scan-feedback');
return [b.textContent, b.disabled, f.hidden ? null : f.textContent];
"""


def progress(status, filename, **fields):
    event = {"percent": 0, "downloaded_bytes": 0, "total_bytes": 0, "downloaded_formatted": "0 MB",
             "total_formatted": "0 MB", "speed_formatted": "0 MB/s", "eta_formatted": "",
             "status": status, "filename": filename, "error_message": None}
    event.update(fields)
    return event


class Page:
    """The session on the settings page, with the app's data folder."""

    def __init__(self, session, driver_home):
        self.session = session
        self.home = os.path.join(driver_home, "home")
        self.data_dir = os.path.join(driver_home, "velquin_data_dir")

    def run(self, script, *args):
        return self.session.run(script, *args)

    def invoke(self, name, args=None):
        return self.session.run_async(INVOKE, name, args or {})

    def call(self, name, *args):
        """Calls one of the functions the page keeps reachable."""
        return self.run(f"return window.VelquinSettings.{name}(...arguments);", *args)

    def click(self, selector):
        self.run("document.querySelector(arguments[0]).click();", selector)

    def tab(self, pane):
        self.click(f'.tab[data-pane="{pane}"]')

    def type_into(self, selector, text):
        found = self.session.cmd("POST", "/element", {"using": "css selector", "value": selector})
        self.session.cmd("POST", f"/element/{found[ELEMENT]}/value", {"text": text})

    def keys(self, modifier, key):
        """Presses `key` while holding `modifier` (WebDriver key codes)."""
        steps = [{"type": "keyDown", "value": modifier}, {"type": "keyDown", "value": key},
                 {"type": "keyUp", "value": key}, {"type": "keyUp", "value": modifier}]
        self.session.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": steps}]})

    def config(self):
        try:
            with open(os.path.join(self.data_dir, "config.json"), encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):  # not written yet, or being replaced
            return {}

    def wait_config(self, what, predicate):
        return wait_until(f"config.json to show {what}", lambda: predicate(self.config()))

    def stored(self):
        reply = self.invoke("get_config")
        expect(reply["ok"], f"get_config failed: {reply}")
        return reply["value"]


def rule_checks(page, checks):
    def dictionary_parse():
        cases = [
            ("velkin => Velquin", [("velkin", "Velquin")]),
            ("  github   =>   GitHub  ", [("github", "GitHub")]),
            ("a => b => c", [("a", "b => c")]),
            ("x = y = z", [("x", "y = z")]),
            ("k => v = w", [("k", "v = w")]),
            ("p = q => r", [("p = q", "r")]),
            ("apagar =>", [("apagar", "")]),
            ("# velkin => Velquin", []),
            ("  # indented comment = x", []),
            ("=> sem origem", []),
            ("   = sem origem", []),
            ("sem separador", []),
            ("", []),
            ("um => 1\n\n# nota\r\ndois = 2\r\ntrês => três", [("um", "1"), ("dois", "2"), ("três", "três")]),
        ]
        for text, want in cases:
            got = [(e["from"], e["to"]) for e in page.call("parseDictionary", text)]
            expect(got == want, f"{text!r}: got {got}, want {want}")

    def dictionary_format():
        cases = [
            ([], ""),
            (None, ""),
            ([{"from": "velkin", "to": "Velquin"}], "velkin => Velquin"),
            ([{"from": "a", "to": "b => c"}, {"from": "apagar", "to": ""}], "a => b => c\napagar => "),
        ]
        for entries, want in cases:
            got = page.call("formatDictionary", entries)
            expect(got == want, f"{entries!r}: got {got!r}, want {want!r}")
            if entries:
                back = page.call("parseDictionary", got)
                expect(back == entries, f"{entries!r} read back as {back!r}")

    def level_meter():
        view = """
            const label = document.getElementById('level-label');
            return [document.getElementById('level-bar').style.width, label.textContent, label.style.color];
        """
        bar, label, _ = page.run(view)
        expect((bar, label) in (("", "Aguardando ditado"), ("0%", "Aguardando ditado")),
               f"meter before any level: {bar!r} {label!r}")
        cases = [
            ([0.16], "16%", "Bom", "rgb(16, 185, 129)"),
            ([0.15], "15%", "Silêncio", "rgb(100, 116, 139)"),
            ([0.76], "76%", "Alto", "rgb(239, 68, 68)"),
            ([0.75], "75%", "Bom", "rgb(16, 185, 129)"),
            ([0.02, 0.9, 0.1], "90%", "Alto", "rgb(239, 68, 68)"),
            ([0.154], "15%", "Silêncio", "rgb(100, 116, 139)"),
            ([0.155], "16%", "Bom", "rgb(16, 185, 129)"),
            ([3.5], "100%", "Alto", "rgb(239, 68, 68)"),
            ([0], "0%", "Silêncio", "rgb(100, 116, 139)"),
        ]
        for levels, width, label, color in cases:
            page.call("onWaveformData", levels)
            got = tuple(page.run(view))
            expect(got == (width, label, color), f"{levels}: got {got}, want {(width, label, color)}")
        for ignored in ([], None, "0.9", {"0": 0.9}):
            page.call("onWaveformData", ignored)
            expect(tuple(page.run(view))[:2] == ("0%", "Silêncio"), f"{ignored!r} moved the meter")

    def featured_model_rule():
        prefixes = [("en", "en"), ("en-US", "en"), ("multi", "multi"), ("pt", "pt"), ("es", "pt"),
                    ("fr", "pt"), ("de", "pt"), ("", "pt")]
        for code, want in prefixes:
            got = page.call("languagePrefix", code)
            expect(got == want, f"prefix of {code!r}: {got}")
        effective = [(("en", "", False), "en"), (("en", "pt", False), "multi"), (("pt", "", True), "multi"),
                     (("es", "", False), "es"), (("multi", "", True), "multi")]
        for args, want in effective:
            got = page.call("effectiveModelLanguage", *args)
            expect(got == want, f"effective language of {args}: {got}")
        no_marks = [dict(m, recommended_for=[], is_recommended=False) for m in CATALOGUE]
        # The list of languages wins over the flag, the flag over the language code.
        by_list = [dict(m, recommended_for=["pt"] if m["model_id"] == "small" else []) for m in CATALOGUE]
        by_flag = [dict(m, recommended_for=[], is_recommended=m["model_id"] == "base-en") for m in CATALOGUE]
        cases = [
            # catalogue, preferred id, effective language -> featured, automatic
            (CATALOGUE, "", "pt", "turbo", "turbo"),
            (CATALOGUE, "", "es", "turbo", "turbo"),
            (CATALOGUE, "", "en", "small-en", "small-en"),
            (CATALOGUE, "", "multi", "turbo", "turbo"),
            (CATALOGUE, "base-en", "en", "base-en", "small-en"),
            (CATALOGUE, "base-en", "multi", "turbo", "turbo"),
            (CATALOGUE, "base-en", "pt", "turbo", "turbo"),
            (CATALOGUE, "base", "pt", "base", "turbo"),
            (CATALOGUE, "gone", "en", "small-en", "small-en"),
            (by_list, "", "pt", "small", "small"),
            (by_flag, "", "en", "base-en", "base-en"),
            (no_marks, "", "en", "small-en", "small-en"),
            (no_marks, "", "pt", "turbo", "turbo"),
            (no_marks, "", "multi", "base", "base"),
            ([CATALOGUE[3], CATALOGUE[4]], "", "pt", "base-en", "base-en"),
        ]
        for catalogue, preferred, language, featured, automatic in cases:
            got = page.call("featuredModel", catalogue, preferred, language)["model_id"]
            auto = page.call("automaticModel", catalogue, language)["model_id"]
            expect((got, auto) == (featured, automatic),
                   f"preferred {preferred!r} for {language!r}: featured {got}, automatic {auto}")
        expect(page.call("featuredModel", [], "turbo", "pt") is None, "a model featured from no catalogue")

    def static_texts():
        doc = page.run("return [document.documentElement.lang, document.title];")
        expect(doc == ["pt-BR", "Velquin — Painel de Controle"], f"document {doc}")
        loaded = page.run("""
            const img = document.querySelector('.app-icon');
            return [getComputedStyle(document.body).backgroundColor, img.complete && img.naturalWidth > 0,
                    img.getAttribute('src'), img.width, img.height];
        """)
        expect(loaded == ["rgb(0, 0, 0)", True, "assets/icon.png", 38, 38], f"style sheet and icon: {loaded}")
        tabs = [
            ("pane-shortcut", "Atalho & Acionamento"),
            ("pane-audio", "Áudio & Preferências"),
            ("pane-models", "Modelos & Idiomas"),
        ]
        shown = "return Array.from(document.querySelectorAll('.pane')).filter((p) => !p.hidden).map((p) => p.id);"
        expect(page.run(shown) == ["pane-models"], f"panes at load: {page.run(shown)}")
        for pane, label in tabs:
            page.tab(pane)
            expect(page.run(shown) == [pane], f"after the tab {label}: {page.run(shown)}")
            expect(page.run("return document.querySelector('.tab.active').textContent;") == label, f"tab {label}")
        placeholder = page.run("return document.getElementById('dictionary').placeholder;")
        expect(placeholder == "# exemplos\nvelkin => Velquin\ngithub => GitHub", f"placeholder {placeholder!r}")
        options = page.run("return Array.from(document.querySelectorAll('#shortcut option')).map((o) => [o.value, o.textContent]);")
        expect(options == [["AltGr", "Right Option (⌥ Direita / AltGr)"], ["ControlRight", "Right Control"],
                           ["MetaRight", "Right Command (⌘ Direita)"], ["F8", "F8 (Tecla de Função)"]],
               f"shortcut list {options}")

    def closed_key_list():
        # As drawn, not as styled: the desktop theme's native look would
        # paint over the style sheet's colours.
        page.tab("pane-shortcut")
        pixels = element_pixels(page.session, "#shortcut")
        page.tab("pane-models")
        ground = collections.Counter(pixels).most_common(1)[0][0]
        expect(all(abs(got - want) <= 3 for got, want in zip(ground, (0x14, 0x14, 0x17))),
               f"the closed key list is drawn on {ground}, not on the page's surface #141417")
        expect(any(min(pixel) > 200 for pixel in pixels), "the chosen key's name is not drawn in light text")

    def download_box_events():
        # "none.bin" is in no catalogue, so its events concern the featured model.
        view = lambda: page.run(BOX_VIEW)  # noqa: E731
        page.call("onDownloadProgress", progress(
            "downloading", "none.bin", percent=42, downloaded_formatted="12.0 MB", total_formatted="28.5 MB",
            speed_formatted="3.1 MB/s", eta_formatted="5s restantes"))
        v = view()
        got = (v["box"], v["chip"], v["percent"], v["bar"], v["bytes"], v["speed"], v["eta"])
        want = (["active"], "Baixando...", "42%", "42%", "12.0 MB / 28.5 MB", "⚡ 3.1 MB/s", "⏱️ 5s restantes")
        expect(got == want, f"downloading: got {got}, want {want}")
        hostile = '<img src=x onerror="window.__pwned=1">Falhou & <b>parou</b>'
        page.call("onDownloadProgress", progress("error", "none.bin", error_message=hostile))
        v = view()
        expect((v["box"], v["chip"], v["error"], v["markup"]) == (["error"], "Baixando...", hostile, 0),
               f"error event: {v}")
        page.call("onDownloadProgress", progress("error", "none.bin", error_message=None))
        expect(view()["error"] == "Falha de conexão com o servidor de modelos.", f"error without text: {view()}")
        page.call("onDownloadProgress", progress("completed", "none.bin", percent=100))
        v = view()
        expect((v["box"], v["chip"], v["chip_installed"]) == (["complete"], "✓ Instalado", True), f"completed: {v}")
        for ignored in (None, "completed", {"status": "paused", "filename": "none.bin"}):
            page.call("onDownloadProgress", ignored)
        expect(view()["box"] == ["complete"], "an unexpected payload changed the box")
        expect(page.run("return window.__pwned === undefined;"), "page ran the error message")

    def update_card():
        view = """
            const $ = (id) => document.getElementById(id);
            const shown = (id) => $(id).hidden ? null : $(id).textContent;
            return {badge: $('version-badge').textContent, status: $('update-status').textContent,
                    install: shown('install-update'), notes: shown('release-notes'), header: shown('header-update'),
                    header_disabled: $('header-update').disabled};
        """
        newer = {"current_version": "0.3.2", "latest_version": "0.4.0", "update_available": True,
                 "message": "Nova versão 0.4.0 disponível (você está em 0.3.2)."}
        current = {"current_version": "0.3.2", "latest_version": "0.3.2", "update_available": False,
                   "message": "Você já está na versão mais recente (0.3.2)."}
        cases = [
            ("onUpdateCheck", newer,
             {"badge": "v0.3.2", "status": newer["message"], "install": "Atualizar para v0.4.0",
              "notes": "Notas da versão", "header": "Atualizar v0.4.0", "header_disabled": False}),
            ("onUpdateStatus", {"state": "downloading", "message": "Baixando a versão 0.4.0…"},
             {"badge": "v0.3.2", "status": "Baixando a versão 0.4.0…", "install": "Atualizar para v0.4.0",
              "notes": "Notas da versão", "header": "Baixando…", "header_disabled": True}),
            ("onUpdateStatus", {"state": "restarting", "message": "Reiniciando…"},
             {"badge": "v0.3.2", "status": "Reiniciando…", "install": "Atualizar para v0.4.0",
              "notes": "Notas da versão", "header": "Reiniciando…", "header_disabled": True}),
            ("onUpdateCheck", current,
             {"badge": "v0.3.2", "status": current["message"], "install": None, "notes": None, "header": None,
              "header_disabled": True}),
            ("onUpdateCheck", {"current_version": "0.3.9", "update_available": True, "message": None},
             {"badge": "v0.3.9", "status": "", "install": "Atualizar para v", "notes": "Notas da versão",
              "header": "Atualizar", "header_disabled": True}),
        ]
        for handler, payload, want in cases:
            page.call(handler, payload)
            got = page.run(view)
            expect(got == want, f"{handler} {payload}: got {got}, want {want}")

    def idle_page_stands_still():
        for pane in ("pane-models", "pane-shortcut", "pane-audio"):
            page.tab(pane)
            endless = page.run(ENDLESS_ANIMATIONS)
            expect(endless == [], f"tab {pane}: endless animations {endless}")
        page.tab("pane-models")  # as the page opens, for the checks after this one

    checks.check("the dictionary text gives one replacement per kept line", dictionary_parse)
    checks.check("nothing on the idle page animates without end", idle_page_stands_still)
    checks.check("the replacement list shows one 'from => to' line each", dictionary_format)
    checks.check("the level meter shows the loudest level against its thresholds", level_meter)
    checks.check("the featured model follows the language rules", featured_model_rule)
    checks.check("the page, its style sheet and icon load, one tab pane at a time", static_texts)
    checks.check("the closed key list reads in the page's colours", closed_key_list)
    checks.check("download events drive the featured model's download box", download_box_events)
    checks.check("release checks and installation stages show in the update card", update_card)


def app_checks(page, checks, server):
    def wait_loaded():
        wait_until("the configuration and catalogue", lambda: page.run(
            "return document.getElementById('featured-name').textContent !== '' && "
            "document.querySelector('#primary-chips .chip.active') !== null;"))

    def load_fills_controls():
        wait_loaded()
        v = page.run("""
            const $ = (id) => document.getElementById(id);
            return {
              version: $('version-badge').textContent, backend: $('backend-badge').textContent,
              primary: document.querySelector('#primary-chips .chip.active').dataset.lang,
              mode: document.querySelector('#mode-cards .mode-card.active').dataset.mode,
              shortcut: $('shortcut').value, paste: $('auto-paste').checked, overlay: $('show-overlay').checked,
              punctuation: $('spoken-punctuation').checked, phrasing: $('improve-phrasing').checked,
              dictionary: $('dictionary').value,
            };
        """)
        want = {"version": "v0.3.2", "backend": "Aceleração CPU", "primary": "pt", "mode": "push-to-talk",
                "shortcut": "AltGr", "paste": True, "overlay": True, "punctuation": True, "phrasing": False,
                "dictionary": ""}
        expect(v == want, f"controls at load: {v}")

    def settings_reach_config():
        page.tab("pane-shortcut")
        changes = [
            ("mode toggle", "document.querySelector('[data-mode=\"toggle\"]').click();",
             lambda c: c.get("mode") == "toggle"),
            ("shortcut F8", "const s = document.getElementById('shortcut'); s.value = 'F8';"
                            "s.dispatchEvent(new Event('change'));",
             lambda c: c.get("shortcut") == "F8"),
            ("auto_paste off", "document.getElementById('auto-paste').click();",
             lambda c: c.get("auto_paste") is False),
            ("improve_phrasing on", "document.getElementById('improve-phrasing').click();",
             lambda c: c.get("improve_phrasing") is True),
        ]
        for what, script, predicate in changes:
            page.run(script)
            page.wait_config(what, predicate)
        # Each change sent the whole record: the earlier ones are still there.
        c = page.config()
        got = (c["mode"], c["shortcut"], c["auto_paste"], c["improve_phrasing"], c["onboarding_complete"])
        expect(got == ("toggle", "F8", False, True, False), f"config.json after the changes: {got}")

    def dictionary_delay():
        page.tab("pane-audio")
        page.run(FAKE_TIMERS)
        before = page.stored()["word_replacements"]
        page.type_into("#dictionary", "velkin => Velquin")
        keystrokes = len("velkin => Velquin")
        expect(page.run("return window.__timers.scheduled();") == [400] * keystrokes,
               f"delays started: {page.run('return window.__timers.scheduled();')}")
        expect(page.run("return window.__timers.pending();") == [400], "more than one delay left running")
        # get_config answers after every call sent before it.
        expect(page.stored()["word_replacements"] == before, "sent before the delay ended")
        expect(page.run("return window.__timers.fire();") == [400], "the delay")
        page.wait_config("the typed replacement",
                         lambda c: c.get("word_replacements") == [{"from": "velkin", "to": "Velquin"}])
        # Leaving the text area after a change sends at once.
        enter = "\ue007"  # the WebDriver key code of Enter
        page.type_into("#dictionary", f"{enter}# nota{enter}github = GitHub")
        page.run("document.getElementById('dictionary').blur();")
        page.wait_config("the replacement sent on leaving the text area",
                         lambda c: c.get("word_replacements") == [{"from": "velkin", "to": "Velquin"},
                                                                  {"from": "github", "to": "GitHub"}])
        expect(page.run("return window.__timers.pending();") == [], "a delay left running after leaving")

    def languages():
        page.tab("pane-models")
        view = lambda: page.run(LANGUAGE_VIEW)  # noqa: E731
        page.click('#secondary-chips [data-lang="en"]')
        page.wait_config("secondary en", lambda c: c.get("secondary_language") == "en")
        page.click('#primary-chips [data-lang="multi"]')
        v = view()
        expect((v["primary"], v["secondary_hidden"], v["auto_detect"], v["auto_detect_disabled"]) ==
               (["multi"], True, True, True), f"multi: {v}")
        sent = page.call("currentRecord")
        expect((sent["language"], sent["secondary_language"], sent["auto_detect_language"]) == ("multi", "", True),
               f"record sent for multi: {sent}")
        page.wait_config("multi", lambda c: c.get("language") == "multi" and c.get("secondary_language") == ""
                         and c.get("auto_detect_language") is True)
        page.click('#primary-chips [data-lang="en"]')
        page.click('#auto-detect')
        v = view()
        expect((v["secondary_hidden"], v["secondary"], v["disabled"], v["auto_detect"], v["auto_detect_disabled"]) ==
               (False, [""], ["en"], False, False), f"en without secondary: {v}")
        expect(v["featured"] == "Whisper Small inglês" and "whisper-small-en" not in v["grid"] and len(v["grid"]) == 8,
               f"en features the English recommendation: {v}")
        page.click('#catalog-grid [data-model-id="whisper-base-en"]')
        v = view()
        expect((v["featured"], v["subtitle"]) ==
               ("Whisper Base inglês",
                "Você escolheu este modelo. Para esta língua e esta máquina, a recomendação é Whisper Small inglês."),
               f"chosen English-only model: {v}")
        page.wait_config("the chosen model", lambda c: c.get("preferred_model_id") == "whisper-base-en")
        page.click('#secondary-chips [data-lang="pt"]')
        v = view()
        expect((v["secondary"], v["auto_detect"], v["auto_detect_disabled"], v["featured"]) ==
               (["pt"], True, True, "Whisper Large v3 Turbo"), f"secondary pt: {v}")
        expect(page.call("currentRecord")["preferred_model_id"] == "", "the English-only choice was kept")
        page.wait_config("the dropped English-only choice",
                         lambda c: c.get("preferred_model_id") == "" and c.get("secondary_language") == "pt")
        page.click('#catalog-grid [data-model-id="whisper-small"]')
        page.wait_config("whisper-small chosen", lambda c: c.get("preferred_model_id") == "whisper-small")
        page.click('#secondary-chips [data-lang=""]')
        page.click('#primary-chips [data-lang="es"]')
        page.click('#auto-detect')
        v = view()
        expect((v["primary"], v["auto_detect"], v["featured"]) == (["es"], False, "Whisper Small"),
               f"es keeps the chosen multilingual model: {v}")
        page.click('#catalog-grid [data-model-id="whisper-large-v3-turbo"]')
        v = view()
        expect(v["featured"] == "Whisper Large v3 Turbo" and v["subtitle"] ==
               "Recomendado para português e para várias línguas numa máquina folgada.", f"automatic model: {v}")
        page.wait_config("the automatic choice stored as empty",
                         lambda c: c.get("preferred_model_id") == "" and c.get("language") == "es")

    def reload_shows_stored():
        open_page(page.session, PAGE, "return !!window.VelquinSettings;")
        wait_loaded()
        v = page.run("""
            const $ = (id) => document.getElementById(id);
            return [document.querySelector('#primary-chips .chip.active').dataset.lang,
                    document.querySelector('#mode-cards .mode-card.active').dataset.mode,
                    $('shortcut').value, $('auto-paste').checked, $('dictionary').value];
        """)
        expect(v == ["es", "toggle", "F8", False, "velkin => Velquin\ngithub => GitHub"], f"after reload: {v}")

    def other_models_events():
        page.click('#primary-chips [data-lang="pt"]')
        wait_until("the Turbo featured", lambda: page.run(LANGUAGE_VIEW)["featured"] == "Whisper Large v3 Turbo")
        before = page.run(BOX_VIEW)
        page.call("onDownloadProgress", progress("downloading", "ggml-base.bin", percent=50,
                                                  downloaded_formatted="74.0 MB", total_formatted="148.0 MB"))
        page.call("onDownloadProgress", progress("completed", "ggml-base.bin", percent=100))
        expect(page.run(BOX_VIEW) == before, "another model's events changed the download box")
        page.click('#catalog-grid [data-model-id="whisper-base"]')
        expect(page.run(BOX_VIEW)["box"] == ["complete"], "the completed model is not marked downloaded")
        page.click('#catalog-grid [data-model-id="whisper-large-v3-turbo"]')

    def download_and_delete():
        target = os.path.join(page.data_dir, "models", "ggml-large-v3-turbo.bin")
        turbo = [m for m in page.invoke("get_model_catalog")["value"] if m["model_id"] == "whisper-large-v3-turbo"]
        server.publish(turbo[0]["download_url"])
        page.tab("pane-models")
        wait_until("the Turbo featured", lambda: page.run(LANGUAGE_VIEW)["featured"] == "Whisper Large v3 Turbo")
        expect(page.run(BOX_VIEW)["box"] == ["idle"], f"box before the download: {page.run(BOX_VIEW)}")
        page.run("""
            window.__percents = [];
            const shown = document.getElementById('progress-percent');
            new MutationObserver(() => window.__percents.push(shown.textContent))
              .observe(shown, {childList: true, characterData: true, subtree: true});
        """)
        v = page.run("document.getElementById('download-button').click();" + BOX_VIEW)
        expect((v["box"], v["download_disabled"], v["retry_disabled"]) == (["active"], True, True),
               f"box when the download starts: {v}")
        server.held.wait(timeout=PATIENCE_S)
        expect(server.held.is_set(), "the download never reached the server's gate")

        def midway():
            return [p for p in page.run("return window.__percents;") if p not in ("0%", "100%")]
        wait_until("a percentage between 0 and 100", midway)
        server.state.release("turbo")
        wait_until("the completed download", lambda: page.run(BOX_VIEW)["box"] == ["complete"])
        v = page.run(BOX_VIEW)
        expect((v["chip"], v["download_disabled"]) == ("✓ Instalado", False), f"after the download: {v}")
        expect(os.path.getsize(target) == server.size, "the downloaded file")
        seen = page.run("return window.__percents;")
        numbers = [int(p.rstrip("%")) for p in seen]
        expect(numbers == sorted(numbers) and max(numbers) < 100, f"percentages shown: {seen}")

        page.run("setTimeout(() => document.getElementById('delete-button').click(), 0);")
        text = wait_until("the confirmation", lambda: alert_text(page.session))
        expect(text == "Deseja excluir o arquivo do modelo Whisper Large v3 Turbo para liberar espaço em disco?",
               f"confirmation {text!r}")
        page.session.cmd("POST", "/alert/accept", {})
        wait_until("the idle box after the deletion", lambda: page.run(BOX_VIEW)["box"] == ["idle"])
        expect(not os.path.exists(target), "the model file is still there")
        expect(page.run(BOX_VIEW)["chip"] == "Não Baixado", "status chip after the deletion")

    def disk_scan():
        page.tab("pane-models")
        page.run(FAKE_TIMERS)
        view = SCAN_VIEW
        # The scan's reply comes on a later turn of the page's loop, so the
        # running look is read in the same script as the click.
        v = page.run("document.getElementById('scan-button').click();" + view)
        expect(v == ["⏳ Varrendo disco...", True, "Varrendo pastas do usuário e caches em busca de modelos..."],
               f"scan running: {v}")
        done = wait_until("the scan", lambda: not page.run(view)[1] and page.run(view))
        expect(done == ["🔍 Varrer Disco por Modelos", False,
                        "Varredura concluída: 0 modelo(s) compatível(is) encontrado(s)."], f"empty scan: {done}")
        expect(page.run("return window.__timers.fire();") == [8000], "the feedback's time on screen")
        expect(page.run(view)[2] is None, "the feedback stayed after 8000 ms")

        # A model left in Downloads is found and adopted, and shows as installed.
        downloads = os.path.join(page.home, "Downloads")
        os.makedirs(downloads, exist_ok=True)
        shutil.copyfile(server.model_file, os.path.join(downloads, "ggml-large-v3-turbo.bin"))
        page.click("#scan-button")
        done = wait_until("the second scan", lambda: not page.run(view)[1] and page.run(view))
        expect(done[2] == "Varredura concluída: 1 modelo(s) compatível(is) encontrado(s).", f"scan: {done}")
        expect(page.run(BOX_VIEW)["box"] == ["complete"], "the adopted model is not shown installed")

    def update_buttons():
        # No release server in the test's environment: every check fails, in
        # the page's own language.
        no_server = ("Falha ao consultar atualizações: nenhum servidor de releases foi configurado "
                     "nesta versão do Velquin")
        view = """
            const $ = (id) => document.getElementById(id);
            const shown = (id) => $(id).hidden ? null : $(id).textContent;
            return {status: $('update-status').textContent, check: [$('check-update').textContent, $('check-update').disabled],
                    install: [shown('install-update'), $('install-update').disabled],
                    header: [shown('header-update'), $('header-update').disabled]};
        """
        settled = lambda: not page.run(view)["check"][1] and page.run(view)  # noqa: E731
        v = wait_until("the check of the page's opening", lambda: page.run(view)["status"] == no_server and page.run(view))
        expect(v["check"] == ["Verificar agora", False], f"after the opening's check: {v}")

        # The answer comes on a later turn of the page's loop, so the waiting
        # look is read in the same script as the click.
        v = page.run("document.getElementById('check-update').click();" + view)
        expect((v["status"], v["check"]) == ("Verificando…", ["Verificar agora", True]), f"check running: {v}")
        v = wait_until("the check's answer", settled)
        expect(v["status"] == no_server, f"check failed: {v}")

        page.call("onUpdateCheck", {"current_version": "0.3.2", "latest_version": "0.4.0", "update_available": True,
                                    "message": "Nova versão 0.4.0 disponível (você está em 0.3.2)."})
        installing = {"status": "Baixando atualização…", "install": ["Atualizar para v0.4.0", True],
                      "header": ["Baixando…", True]}
        installation_failure = page.invoke("install_update")
        expect(not installation_failure["ok"], f"an installation without a release server: {installation_failure}")
        failed = {"status": installation_failure["error"], "install": ["Atualizar para v0.4.0", False],
                  "header": ["Tentar de novo", False]}
        for button in ("install-update", "header-update"):
            v = page.run(f"document.getElementById('{button}').click();" + view)
            got = {k: v[k] for k in installing}
            expect(got == installing, f"{button}: installation running: {got}")
            v = wait_until(f"{button}: the installation's answer",
                           lambda: not page.run(view)["install"][1] and page.run(view))
            got = {k: v[k] for k in failed}
            expect(got == failed, f"{button}: installation failed: got {got}, want {failed}")

    def keyboard_hide_and_quit():
        page.run("""
            window.__keys = [];
            document.addEventListener('keydown', (e) => window.__keys.push([e.key, e.defaultPrevented]));
        """)
        page.keys("\ue009", "w")
        wait_until("the window hidden by Control-W", lambda: page.run("return document.visibilityState;") == "hidden")
        keys = page.run("return window.__keys;")
        expect(["w", True] in keys, f"Control-W kept its default action: {keys}")

        def app_gone():
            try:
                page.run("return 1;")
            except WebDriverError as e:
                # The driver drops the session once the browser process is gone.
                return e.status == 404 and "invalid session id" in e.body
            return False
        # A hidden window takes no key presses from the driver: the same
        # key event, from the page.
        try:
            page.run("""setTimeout(() => document.dispatchEvent(
                new KeyboardEvent('keydown', {key: 'Q', ctrlKey: true, cancelable: true})), 0);""")
        except WebDriverError:  # the app ended before the driver had the script's answer
            pass
        wait_until("the app to end on Control-Q", app_gone)

    checks.check("the controls show the stored settings at load", load_fills_controls)
    checks.check("each change sends the whole record to config.json", settings_reach_config)
    checks.check("the dictionary is sent 400 ms after the last keystroke, or on leaving it", dictionary_delay)
    checks.check("language chips, auto-detect and the chosen model follow the rules", languages)
    checks.check("a reloaded page shows what was stored", reload_shows_stored)
    checks.check("another model's download events leave the box alone but mark it downloaded", other_models_events)
    checks.check("a download moves the progress box; the confirmed deletion removes the file", download_and_delete)
    checks.check("a disk scan reports what it found and its line goes away", disk_scan)
    checks.check("the update card's buttons ask the app and show what failed", update_buttons)
    checks.check("Control-W hides the window and Control-Q ends the app", keyboard_hide_and_quit)


def failure_checks(page, checks):
    """On the shell's test host, which has none of the app's commands: every
    call is refused with the shell's "Command {} not found"."""

    def scan_failure():
        page.tab("pane-models")
        page.run(FAKE_TIMERS)
        view = SCAN_VIEW
        page.click("#scan-button")
        done = wait_until("the refused scan", lambda: not page.run(view)[1] and page.run(view))
        expect(done == ["🔍 Varrer Disco por Modelos", False, "Falha na varredura: Command scan_for_models not found"],
               f"failed scan: {done}")
        expect(page.run("return window.__timers.pending();") == [], "the failure's line is set to go away")

    checks.check("a failed disk scan says why and its line stays", scan_failure)


def alert_text(session):
    try:
        return session.cmd("GET", "/alert/text")
    except WebDriverError:  # no dialog yet
        return None


class ModelServer:
    """The local hub: one Whisper model file, sent in paced pieces and held
    halfway through until the test has seen the progress."""

    def __init__(self, root):
        self.root = root
        os.makedirs(root)
        self.model_file = os.path.join(root, "model.bin")
        # A model the scan accepts too, not only a file of the right size.
        subprocess.run([sys.executable, MAKE_MODEL, self.model_file], check=True)
        self.size = os.path.getsize(self.model_file)
        self.held = threading.Event()

        def report(event):
            if event.get("event") == "held":
                self.held.set()
        self.state = http_server.ServerState(root, report)
        self.server, _ = http_server.start_server(self.state)
        # Small paced pieces, so progress events come before the gate.
        options = f"pace=524288:150,hold=turbo:{self.size // 2}"
        self.base = f"http://127.0.0.1:{self.server.server_port}/{options}"

    def publish(self, url):
        """Serves the model file at the path of `url`, an address on this server."""
        expect(url.startswith(self.base + "/"), f"{url} is not on the local hub {self.base}")
        path = os.path.join(self.root, url[len(self.base) + 1:])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.link(self.model_file, path)

    def close(self):
        self.state.release("turbo")
        self.server.shutdown()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
    parser.add_argument("--group", choices=("rules", "app", "failures"), required=True)
    opts = parser.parse_args()

    work = tempfile.mkdtemp(prefix="velquin-settings-")
    server = ModelServer(os.path.join(work, "hub")) if opts.group == "app" else None
    os.environ["VELQUIN_TEST_DEVICE_TIER"] = "capable"
    if server:
        os.environ["VELQUIN_MODEL_HUB_BASE"] = server.base
    checks = Checks()
    driver = Driver(opts.app, opts.driver)
    try:
        with driver as session:
            page = Page(session, driver.home)
            open_page(session, PAGE, "return !!window.VelquinSettings;")
            if opts.group == "rules":
                rule_checks(page, checks)
            elif opts.group == "failures":
                failure_checks(page, checks)
            else:
                app_checks(page, checks, server)
    finally:
        if server:
            server.close()
        shutil.rmtree(work, ignore_errors=True)
    print(f"{checks.passed} passed, {checks.failed} failed")
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
