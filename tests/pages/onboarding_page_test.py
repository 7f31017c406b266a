"""The setup page in the real app's WebKitGTK window, driven by WebKitWebDriver.

    python3 onboarding_page_test.py --app PATH --group GROUP [--driver PATH]

Run under Xvfb. The app is started by the test (so its log can be read and
it can restart itself) with WEBKIT_INSPECTOR_SERVER set, and the driver
attaches to it. Groups:
  rules       the plan's rules and the page's own rules, as tables, in the web view
  languages   the interface language follows the system language
  first_run   a whole first run, then the dictation key works and the next
              start needs no setup
  skip_mic    a run that skips the microphone and the model
  check_again a refused permission granted later, found by "Check again";
              a check that does not answer in time
  restart     the restart button: the choices and the resume flag survive it
  repair      a repair run after a permission was withdrawn
  trial       the test recording with its meter, and the paste test
  search      the disk search after a failed download
  short_screen a screen shorter than the setup window: its buttons stay in sight
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support", "webdriver"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from velquin_webdriver import (  # noqa: E402
    ENDLESS_ANIMATIONS, PATIENCE_S, Checks, Session, WebDriverError, expect, held_timers, open_page, start_driver,
    start_listening, stop_process, wait_until)
import http_server  # noqa: E402
from work_area import announce_work_area  # noqa: E402

MAKE_MODEL = os.path.join(HERE, "..", "engine", "fixtures", "make_ggml_whisper.py")
PAGE = "velquin://localhost/onboarding.html"
TRIAL_PHRASE = "ola tudo bem"  # what the generated model hears, whatever the audio

INVOKE = """
const [name, args, done] = arguments;
window.__VELQUIN__.invoke(name, args).then(
  (value) => done({ok: true, value: value}),
  (error) => done({ok: false, error: error}));
"""

# What the page shows, read in one go.
VIEW = """
const $ = (id) => document.getElementById(id);
const shown = (id) => !$(id).hidden;
const status = $('status');
return {
  step: window.VelquinOnboarding.stepKind(),
  phase: $('phase').textContent,
  title: $('title').textContent,
  body: $('body').textContent,
  count: $('step-count').textContent,
  status: status.textContent,
  confirm: status.classList.contains('confirm'),
  primary: $('primary').textContent,
  primary_disabled: $('primary').disabled,
  secondary: shown('secondary') ? $('secondary').textContent : null,
  secondary_disabled: $('secondary').disabled,
  restart: shown('restart'),
  reveal: shown('reveal'),
  skip: shown('skip') ? $('skip').textContent : null,
  skip_note: shown('skip-note') ? $('skip-note').textContent : null,
  back: shown('back'),
  gaps: shown('gap-list') ? Array.from(document.querySelectorAll('#gap-lines li')).map((li) => li.textContent) : null,
  gap_intro: shown('gap-list') ? $('gap-intro').textContent : null,
  results: Array.from(document.querySelectorAll('#test-results li')).map((li) => li.textContent),
  meter: $('meter-bar').style.width,
  meter_label: $('meter-label').textContent,
  model_name: $('model-name').textContent,
  kicker: $('model-kicker').textContent,
  download_label: shown('download-panel') ? $('download-label').textContent : null,
  search: shown('model-card') && shown('search-button') ? $('search-button').textContent : null,
};
"""

# The check's time limit, held for the test to fire: timers that
# onboarding.js starts from now on are kept in a list; others stay real.
FAKE_TIMEOUTS = held_timers("onboarding.js")

# Stops the page's 2000 ms status poll, so that a status text stays until
# the test has read it; the test then polls through poll().
HOLD_POLL = "for (let id = 1; id < 5000; id++) clearInterval(id);"

SECOND_INSTANCE = "Velquin configurado com sucesso e ativo em segundo plano."


def write_tone_device(folder, amplitude=0.3):
    """A simulated microphone that plays a steady tone."""
    path = os.path.join(folder, "audio.json")
    source = {"tone": 440, "amplitude": amplitude} if amplitude > 0 else {"silence": True}
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"default": 41, "devices": [{"id": 41, "name": "Built-in Microphone", "transport": "bltn",
                                                "rate": 48000, "channels": 1, "format": "f32",
                                                "interleaved": True, "source": source}]}, f)
    return path


class Hub:
    """The local model hub: serves one generated Whisper model at any path."""

    def __init__(self, root, phrase):
        self.root = root
        os.makedirs(root)
        self.model_file = os.path.join(root, "model.bin")
        subprocess.run([sys.executable, MAKE_MODEL, self.model_file, "--phrase", phrase, "--language", "pt"],
                       check=True)
        self.state = http_server.ServerState(root)
        self.server, _ = http_server.start_server(self.state)
        self.base = f"http://127.0.0.1:{self.server.server_port}/plain"

    def publish(self, url):
        expect(url.startswith(self.base + "/"), f"{url} is not on the local hub {self.base}")
        path = os.path.join(self.root, url[len(self.base) + 1:])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if not os.path.exists(path):
            os.link(self.model_file, path)

    def close(self):
        self.server.shutdown()


class App:
    """The app in automation mode, with its own data folder and log, and a
    driver attached to it. Restarts of the app keep the folder."""

    def __init__(self, app_path, driver_path, work, env=None, with_model=None):
        self.app_path = os.path.abspath(app_path)
        self.driver_path = driver_path
        self.work = work
        self.dirs = {}
        self.env = dict(os.environ)
        for var in ("HOME", "VELQUIN_DATA_DIR", "HF_HOME", "HF_HUB_CACHE", "XDG_CACHE_HOME",
                    "XDG_DATA_HOME", "XDG_CONFIG_HOME"):
            self.dirs[var] = os.path.join(work, var.lower())
            os.makedirs(self.dirs[var], exist_ok=True)
            self.env[var] = self.dirs[var]
        self.data_dir = self.dirs["VELQUIN_DATA_DIR"]
        self.env.update({"VELQUIN_LOG": "info", "GGML_NO_BACKTRACE": "1",
                         "VELQUIN_TEST_DEVICE_TIER": "capable"})
        self.env.update(env or {})
        if with_model:
            models = os.path.join(self.data_dir, "models")
            os.makedirs(models, exist_ok=True)
            subprocess.run([sys.executable, MAKE_MODEL, os.path.join(models, with_model), "--language", "pt",
                            "--phrase", TRIAL_PHRASE], check=True)
        self.log_path = os.path.join(work, "app.log")
        self.process = None
        self.driver = None
        self.session = None

    def start(self):
        self.log = open(self.log_path, "ab")

        def start_app(port):
            self.env["WEBKIT_INSPECTOR_SERVER"] = f"127.0.0.1:{port}"
            self.launched_at = self.log_size()
            return subprocess.Popen([self.app_path, "--automation"], env=self.env,
                                    stdout=self.log, stderr=self.log)
        self.process, inspector_port = start_listening(
            "the app's inspector", start_app,
            gone=lambda: self.logged("Failed to start remote inspector server", self.launched_at))
        self.driver, self.base = start_driver(self.driver_path, [f"--target=127.0.0.1:{inspector_port}"])
        self.attach(after=0)
        return self

    def attach(self, after):
        """A new session on the running app, once it has set itself up."""
        wait_until("the app to be set up", lambda: self.logged(SECOND_INSTANCE, after))
        session = Session(self.base)

        def created():
            try:
                reply = session.request("POST", "/session",
                                        {"capabilities": {"alwaysMatch": {"pageLoadStrategy": "none"}}})
            except WebDriverError:  # the app's inspector is not listening yet
                return False
            session.id = reply["value"]["sessionId"]
            return True
        wait_until("a session on the app", created)
        session.cmd("POST", "/timeouts", {"script": int(PATIENCE_S * 1000)})
        self.session = session

    def restarted(self, after):
        """After the app restarted itself: the old session goes, a new one comes."""
        wait_until("the restart", lambda: self.logged("Reiniciando o Velquin...", after))
        self.session.close()
        self.attach(after)

    def stop(self):
        if self.session:
            self.session.close()
        for process in (self.process, self.driver):
            if process:
                stop_process(process)

    def log_text(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def log_size(self):
        return os.path.getsize(self.log_path)

    def logged(self, text, after=0):
        return text in self.log_text()[after:]

    def config(self):
        try:
            with open(os.path.join(self.data_dir, "config.json"), encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):  # not written yet, or being replaced
            return {}

    def wait_config(self, what, predicate, timeout_s=PATIENCE_S):
        return wait_until(f"config.json to show {what}", lambda: (lambda c: predicate(c) and c)(self.config()),
                          timeout_s)


class Page:
    def __init__(self, app):
        self.app = app

    @property
    def session(self):
        return self.app.session

    def open(self):
        open_page(self.session, PAGE, "return !!window.VelquinOnboarding && window.VelquinOnboarding.loaded();")

    def run(self, script, *args):
        return self.session.run(script, *args)

    def invoke(self, name, args=None):
        return self.session.run_async(INVOKE, name, args or {})

    def call(self, name, *args):
        return self.run(f"return window.VelquinOnboarding.{name}(...arguments);", *args)

    def view(self):
        return self.run(VIEW)

    def click(self, selector):
        self.run("document.querySelector(arguments[0]).click();", selector)

    def stop_polling(self):
        """Ends the page's own status reads every 2 s, for a check that must
        see only what its clicks change: every timer the page set is
        cleared (a timer's id counts up from 1, timeouts and intervals alike)."""
        self.run("const last = setTimeout(() => {}, 0);"
                 "for (let id = 1; id <= last; id++) clearInterval(id);")

    def relaunch(self, before=""):
        """Runs `before`, then asks for the restart; the app may be gone
        before the driver has the script's answer."""
        try:
            self.run(before + "window.__VELQUIN__.invoke('relaunch_app'); return 1;")
        except WebDriverError:
            pass

    def poll(self):
        """Runs the page's status poll now; true when it redrew the step."""
        return self.session.run_async("window.VelquinOnboarding.poll().then(arguments[0]);")

    def click_and_view(self, selector):
        """Clicks and reads the page in the same turn, before any reply."""
        return self.run("document.querySelector(arguments[0]).click();" + VIEW, selector)

    def wait_view(self, what, predicate, timeout_s=PATIENCE_S):
        return wait_until(what, lambda: (lambda v: predicate(v) and v)(self.view()), timeout_s)

    def wait_step(self, kind, timeout_s=PATIENCE_S):
        return self.wait_view(f"the {kind} step", lambda v: v["step"] == kind and not v["primary_disabled"], timeout_s)

    def choose(self, block, value):
        self.click(f'#{block} .choice[data-value="{value}"]')

    def status(self):
        reply = self.invoke("get_setup_status")
        expect(reply["ok"], f"get_setup_status failed: {reply}")
        return reply["value"]


# ---- rules ----

def status_of(complete, permissions, model_ready=False, skipped=(), skipped_model=False):
    return {"onboarding_complete": complete,
            "permissions": [{"id": i, "state": s, "required": r} for i, s, r in permissions],
            "model_ready": model_ready,
            "config": {"skipped_permissions": list(skipped), "skipped_model": skipped_model}}


ALL_GRANTED = [("microphone", "granted", True), ("input_monitoring", "granted", True),
               ("accessibility", "granted", True)]
FIRST_RUN = ["language", "permissions", "model", "trial", "done"]


def rule_checks(page, checks):
    def plan(status):
        return page.run("return OnboardingPlan.planSteps(arguments[0]);", status)

    def plan_steps():
        ids = ["microphone", "input_monitoring", "accessibility"]
        cases = [
            # status -> kinds, and the ids of the permission step(s)
            (status_of(False, ALL_GRANTED, model_ready=True), FIRST_RUN, ids),
            (status_of(False, [("microphone", "denied", True), ("input_monitoring", "not_required", True),
                               ("accessibility", "not_determined", True)]), FIRST_RUN,
             ["microphone", "accessibility"]),
            (status_of(False, [("microphone", "granted", False), ("accessibility", "denied", True)]), FIRST_RUN,
             ["accessibility"]),
            (status_of(True, ALL_GRANTED, model_ready=True), [], []),
            (status_of(True, ALL_GRANTED, model_ready=False), ["model", "repair_done"], []),
            (status_of(True, ALL_GRANTED, model_ready=False, skipped_model=True), [], []),
            (status_of(True, [("microphone", "granted", True), ("input_monitoring", "not_determined", True),
                              ("accessibility", "denied", True)], model_ready=True),
             ["permission", "permission", "repair_done"], ["input_monitoring", "accessibility"]),
            (status_of(True, [("microphone", "granted", True), ("input_monitoring", "granted", True),
                              ("accessibility", "denied", True)], model_ready=True, skipped=["accessibility"]),
             [], []),
            (status_of(True, [("accessibility", "denied", True)], model_ready=False, skipped=["accessibility"],
                       skipped_model=True), [], []),
            (status_of(True, [("microphone", "denied", True), ("accessibility", "not_required", True)],
                       model_ready=False), ["permission", "model", "repair_done"], ["microphone"]),
            (status_of(True, [("microphone", "denied", False)], model_ready=True), [], []),
        ]
        for status, kinds, want_ids in cases:
            steps = plan(status)
            got = [s["kind"] for s in steps]
            got_ids = [i for s in steps for i in (s.get("ids") or ([s["id"]] if "id" in s else []))]
            expect((got, got_ids) == (kinds, want_ids), f"{status}: got {got} {got_ids}, want {kinds} {want_ids}")

    def pending_permission():
        two = ["microphone", "accessibility"]
        cases = [
            (two, {"microphone": "granted"}, [], "accessibility"),
            (two, {"microphone": "granted"}, ["accessibility"], None),
            (two, {}, [], "microphone"),
            (two, {"microphone": "not_required", "accessibility": "granted"}, [], None),
            (two, {"microphone": "denied", "accessibility": "denied"}, ["microphone"], "accessibility"),
            (two, {"microphone": "not_determined"}, [], "microphone"),
            ([], {}, [], None),
        ]
        for ids, states, skipped, want in cases:
            got = page.run("return OnboardingPlan.pendingPermission(arguments[0], arguments[1], new Set(arguments[2]));",
                           ids, states, skipped)
            expect(got == want, f"{ids} {states} skipped {skipped}: got {got}, want {want}")
        exported = page.run("return Object.keys(OnboardingPlan).sort();")
        expect(exported == ["pendingPermission", "planSteps", "shouldDownloadModel"], f"exported {exported}")
        expect(page.run("return [OnboardingPlan.shouldDownloadModel(false), OnboardingPlan.shouldDownloadModel(true)];")
               == [True, False], "shouldDownloadModel")

    def interface_language():
        cases = [("pt-BR", "pt"), ("pt-PT", "pt"), ("PT", "pt"), ("pt", "pt"), ("es", "en"), ("es-ES", "en"),
                 ("en-US", "en"), ("", "en"), ("C", "en")]
        for code, want in cases:
            got = page.call("interfaceLanguage", code)
            expect(got == want, f"{code!r}: got {got}")
        fills = [("Step {n} of {total}", {"n": 2, "total": 5}, "Step 2 of 5"),
                 ("{name} is here", {}, " is here"),
                 ("{name} {name}", {"name": "<b>x</b>"}, "<b>x</b> <b>x</b>"),
                 ("{size} MB", {"size": 0}, "0 MB")]
        for text, values, want in fills:
            got = page.call("fillText", text, values)
            expect(got == want, f"{text!r} with {values}: got {got!r}")

    def summary_gaps():
        cases = [
            # permissions, skipped, listener running, model ready -> gap keys
            ({"microphone": "granted", "input_monitoring": "granted", "accessibility": "granted"}, [], True, True, []),
            ({"microphone": "denied", "input_monitoring": "granted", "accessibility": "granted"}, [], True, True,
             ["doneGapMic"]),
            ({"microphone": "granted"}, ["microphone"], True, True, ["doneGapMic"]),
            ({}, [], True, True, []),
            ({}, [], False, False, ["doneGapListener", "doneGapModel"]),
            ({"input_monitoring": "granted"}, [], False, True, ["doneGapListener"]),
            ({"input_monitoring": "denied"}, [], False, True, ["doneGapInput"]),
            ({"input_monitoring": "granted"}, ["input_monitoring"], True, True, ["doneGapInput"]),
            ({"accessibility": "not_determined"}, [], True, True, ["doneGapAccess"]),
            ({"accessibility": "not_required", "microphone": "not_required"}, [], True, True, []),
            ({"microphone": "denied", "input_monitoring": "denied", "accessibility": "denied"}, [], False, False,
             ["doneGapMic", "doneGapInput", "doneGapAccess", "doneGapModel"]),
        ]
        for permissions, skipped, listener, ready, want in cases:
            got = page.call("summaryGaps", permissions, skipped, listener, ready)
            expect(got == want, f"{permissions} {skipped} {listener} {ready}: got {got}, want {want}")

    def disk_search_texts():
        def report(*names):
            return {"total_found": len(names), "discovered_models": [{"filename": n} for n in names]}
        cases = [
            (report(), "pt", "Nenhum modelo novo encontrado nas pastas verificadas."),
            (report("ggml-base.en.bin"), "pt",
             'Modelo encontrado: ggml-base.en.bin. Modelos com final ".en" são exclusivos para inglês. '
             "Para português, baixe o modelo recomendado."),
            (report("ggml-base.en.bin", "ggml-small.en.bin"), "de",
             'Modelo encontrado: ggml-base.en.bin, ggml-small.en.bin. Modelos com final ".en" são exclusivos '
             "para inglês. Para alemão, baixe o modelo recomendado."),
            (report("ggml-base.en.bin"), "en", "Encontrado(s) 1 modelo(s) no computador: ggml-base.en.bin"),
            (report("ggml-base.en.bin", "ggml-small.bin"), "pt",
             "Encontrado(s) 2 modelo(s) no computador: ggml-base.en.bin, ggml-small.bin"),
            (report("ggml-base.en.bin"), "xx",
             'Modelo encontrado: ggml-base.en.bin. Modelos com final ".en" são exclusivos para inglês. '
             "Para português, baixe o modelo recomendado."),
        ]
        for rep, language, want in cases:
            got = page.call("searchSummary", rep, language)
            expect(got == want, f"{rep} {language}: got {got!r}")

    def meter_and_keys():
        meters = [([0.09], 9), ([0.08], 8), ([0.02, 0.5, 0.1], 50), ([3.0], 100), ([0.004], 0), ([0.005], 1),
                  ([], None), (None, None), (["0.5"], None)]
        for levels, want in meters:
            got = page.call("meterPercent", levels)
            expect(got == want, f"{levels}: got {got}, want {want}")
        keys = [("AltGr", "Right Option"), ("ControlRight", "Right Control"), ("MetaRight", "Right Command"),
                ("F8", "F8"), ("CapsLock", "CapsLock")]
        for shortcut, want in keys:
            got = page.call("keyName", shortcut)
            expect(got == want, f"{shortcut}: got {got}")

    def page_frame():
        doc = page.run("""
            const img = document.querySelector('.app-icon');
            return [document.documentElement.lang, document.title, img.getAttribute('src'),
                    img.complete && img.naturalWidth > 0, getComputedStyle(document.body).backgroundColor];
        """)
        expect(doc == ["en", "Velquin", "assets/icon.png", True, "rgb(0, 0, 0)"], f"document {doc}")
        endless = page.run(ENDLESS_ANIMATIONS)
        expect(endless == [], f"endless animations on the idle page: {endless}")

    def language_step():
        v = page.view()
        expect((v["step"], v["phase"], v["title"], v["count"], v["primary"], v["back"]) ==
               ("language", "Language", "What language will you speak?", "Step 1 of 5", "Continue", False),
               f"language step: {v}")
        chosen = "return Array.from(document.querySelectorAll('#' + arguments[0] + ' .choice')).map((c) => [c.dataset.value, c.getAttribute('aria-pressed')]);"
        page.choose("primary-languages", "pt")
        page.choose("secondary-languages", "en")
        secondary = page.run(chosen, "secondary-languages")
        expect(secondary == [["", "false"], ["en", "true"], ["es", "false"], ["fr", "false"], ["de", "false"]],
               f"secondary choices for pt: {secondary}")
        # Picking the secondary as primary clears the secondary.
        page.choose("primary-languages", "en")
        secondary = page.run(chosen, "secondary-languages")
        expect(secondary[0] == ["", "true"] and all(c[0] != "en" for c in secondary), f"after en: {secondary}")
        page.choose("primary-languages", "multi")
        expect(page.run("return !!document.getElementById('secondary-languages');") is False,
               "a secondary block for several languages")
        page.choose("primary-languages", "pt")

    def other_download_events():
        before = page.view()
        page.call("onDownloadProgress", {"status": "downloading", "filename": "other.bin", "percent": 50})
        page.call("onDownloadProgress", {"status": "error", "filename": "other.bin", "error_message": "x"})
        expect(page.view() == before, "another file's download events changed the page")

    checks.check("the plan: five steps on a first run, only what is missing on a repair", plan_steps)
    checks.check("the pending permission skips granted, not required and skipped ids", pending_permission)
    checks.check("the interface language and the text placeholders", interface_language)
    checks.check("the summary's gap lines", summary_gaps)
    checks.check("the disk search's texts", disk_search_texts)
    checks.check("the meter's reading and the key names", meter_and_keys)
    checks.check("the page's title, language and icon; nothing animates without end", page_frame)
    checks.check("the language step's choices", language_step)
    checks.check("another file's download events change nothing", other_download_events)


# ---- journeys ----

def walk_language(page, language="pt", secondary=""):
    page.wait_step("language")
    page.choose("primary-languages", language)
    if secondary:
        page.choose("secondary-languages", secondary)
    page.click("#primary")
    return page.wait_step("permissions")


def press_dictation_key(app, started_at=0):
    """The dictation key, held and let go, starts a dictation. The app's
    listener, started at `started_at` in its log, must have its tap first: a
    key already down when the tap comes is never seen going down."""
    wait_until("the dictation key's tap", lambda: app.logged("EventTap de atalho registrado no runloop.", started_at))
    before = app.log_size()
    subprocess.run(["xdotool", "keydown", "Alt_R"], check=True)
    try:
        wait_until("a dictation started by the key", lambda: app.logged("Atalho: iniciar ditado", before))
    finally:
        subprocess.run(["xdotool", "keyup", "Alt_R"], check=True)


def first_run_checks(app, page, checks, hub):
    def whole_first_run():
        page.open()
        v = walk_language(page)
        expect((v["status"], v["confirm"], v["primary"], v["count"]) ==
               ("Continue", True, "Continue", "Step 2 of 5"), f"permissions, all granted: {v}")
        app.wait_config("the language step's choices", lambda c: c.get("language") == "pt")
        page.click("#primary")
        v = page.wait_step("model")
        offered = page.status()["recommended"]
        hub.publish(offered["download_url"])
        expect((v["title"], v["primary"], v["model_name"], v["kicker"], v["skip"]) ==
               ("Download the speech model", "Download", offered["display_name"], "Recommended",
                "Continue without a model"), f"model step: {v}")
        expect(v["body"] == f"{offered['display_name']} is the speech model Velquin recommends for Portuguese. "
               f"The download is about {offered['approximate_size_mb']} MB and stays on this computer. "
               "You need it to dictate.", f"model body: {v['body']}")
        page.click("#primary")
        v = page.wait_view("the downloaded model", lambda v: v["primary"] == "Continue" and not v["primary_disabled"])
        expect(v["kicker"] == "Already installed" and v["search"] is None, f"after the download: {v}")
        expect(os.path.getsize(os.path.join(app.data_dir, "models", offered["filename"])) ==
               os.path.getsize(hub.model_file), "the downloaded file")
        page.click("#primary")
        v = page.wait_step("trial")
        expect(v["results"][0] == "Dictation key: press it now. Nothing has arrived yet.", f"trial: {v}")
        page.click("#skip")
        v = page.wait_step("done")
        expect((v["phase"], v["title"], v["gaps"], v["primary"]) ==
               ("Ready", "Velquin is in the menu bar", None, "Start using Velquin"), f"summary: {v}")
        expect(v["body"] == f"The speech model is {offered['display_name']}. The dictation key is Right Option. "
               "Hold to talk: keep Right Option down while you speak, and release it to paste. "
               "The icon sits next to the clock. Settings are in that menu.", f"summary body: {v['body']}")
        page.click("#improve")
        page.click("#primary")
        c = app.wait_config("the finished setup", lambda c: c.get("onboarding_complete") is True)
        expect((c.get("language"), c.get("skipped_permissions"), c.get("skipped_model"), c.get("improve_phrasing"))
               == ("pt", [], False, True), f"config.json: {c}")
        expect(page.view()["primary_disabled"], "the start button came back after the setup ended")
        press_dictation_key(app)

    def next_start_needs_no_setup():
        after = app.log_size()
        page.relaunch()
        app.restarted(after)
        page.open()
        status = page.status()
        expect((status["onboarding_complete"], status["repair"], status["model_ready"]) == (True, False, True),
               f"status after the restart: {status}")
        expect(page.call("steps") == [], "a plan after a finished setup")
        press_dictation_key(app, after)

    checks.check("a whole first run ends with setup complete and the key working", whole_first_run)
    checks.check("the next start goes straight to the menu bar with the key ready", next_start_needs_no_setup)


def skip_mic_checks(app, page, checks):
    def skip_microphone_and_model():
        page.open()
        v = walk_language(page, "en")
        expect((v["status"], v["confirm"], v["primary"], v["secondary"], v["skip"], v["skip_note"]) ==
               ("The microphone is still off. Turn Velquin on in system settings, then check again.", False,
                "Open Microphone settings", "Check again", "Skip for now",
                "If you skip this, Velquin cannot hear you. You can allow the microphone later in system settings."),
               f"the refused microphone: {v}")
        page.click("#skip")  # nothing else is pending: on to the model
        page.wait_step("model")
        page.click("#skip")
        page.wait_step("trial")
        page.click("#skip")
        v = page.wait_step("done")
        expect((v["phase"], v["title"], v["gap_intro"]) == ("Check", "Some pieces are still off", "Still left for later:"),
               f"summary with gaps: {v}")
        expect(v["gaps"] == ["The microphone is off, so Velquin cannot hear you.",
                             "No speech model yet. Dictation stays off until you download one in Settings."],
               f"gap lines: {v['gaps']}")
        page.click("#primary")
        c = app.wait_config("the finished setup", lambda c: c.get("onboarding_complete") is True)
        expect((c.get("skipped_permissions"), c.get("skipped_model"), c.get("language")) ==
               (["microphone"], True, "en"), f"config.json: {c}")

    checks.check("skipping the microphone lists it and sends it as skipped", skip_microphone_and_model)


def check_again_checks(app, page, checks):
    def refuse_pending():
        """The pending permission in its refused look, asking once if needed."""
        v = page.wait_view("the permission step drawn", lambda v: v["step"] == "permissions" and not v["primary_disabled"])
        if v["secondary"] != "Check again":
            page.click("#primary")
        return page.wait_view("the refused request",
                              lambda v: v["secondary"] == "Check again" and not v["primary_disabled"])

    def timer_is_8000_ms():
        page.open()
        walk_language(page, "en")
        refuse_pending()
        page.run(FAKE_TIMEOUTS)
        pending = page.run("document.getElementById('secondary').click(); return window.__timers.pending();")
        expect(pending == [8000], f"the check's limit: {pending}")

    def check_that_hangs():
        page.open()
        walk_language(page, "en")
        refuse_pending()
        page.run(FAKE_TIMEOUTS)
        # The limit runs out before the app can answer: both in one turn.
        page.run("document.getElementById('secondary').click(); window.__timers.fire();")
        v = page.wait_view("the check's end", lambda v: not v["secondary_disabled"])
        expect((v["step"], v["status"], v["confirm"]) ==
               ("permissions", "Verification took too long. Try again or restart Velquin.", False),
               f"after the limit: {v}")
        expect(page.run("return window.__timers.pending();") == [], "a timer left running")

    def still_off():
        page.open()
        walk_language(page, "en")
        refuse_pending()
        page.click("#secondary")
        v = page.wait_view("the check's answer", lambda v: v["status"] != "Checking permission…" and not v["secondary_disabled"])
        expect((v["step"], v["status"], v["confirm"]) ==
               ("permissions", "The permission is not available to this running copy yet. If it is enabled in "
                "System Settings, restart Velquin and check again.", False), f"still off: {v}")

    def refused_then_granted():
        page.open()
        # The prompt grants the paste permission behind the page's back; the
        # page must learn it from Check again, not from a status read that a
        # slow run lets in first.
        page.stop_polling()
        walk_language(page, "en")
        refuse_pending()
        page.click("#skip")  # the dictation key stays off; the paste permission comes next
        v = page.wait_view("the paste permission", lambda v: v["primary"] == "Allow pasting")
        expect((v["status"], v["confirm"]) == ("Allow Velquin to paste", True), f"accessibility: {v}")
        page.click("#primary")
        v = page.wait_view("the refused request", lambda v: v["secondary"] == "Check again" and not v["primary_disabled"])
        expect((v["status"], v["confirm"], v["primary"], v["reveal"], v["restart"]) ==
               ("Accessibility is still off. Turn Velquin on in System Settings, then check again. "
                "You may need to quit Velquin and open it again.", False, "Open Accessibility settings", True, False),
               f"after the refusal: {v}")
        expect(v["body"] == "Velquin needs Accessibility to paste the text where your cursor is. After enabling "
               "access in System Settings, return here and select Check again. If Velquin is missing from the list, "
               "click + in System Settings and select this app. Use Show in Finder to find it.", f"body: {v['body']}")
        # The request is made once: the primary button now opens the pane.
        page.click("#primary")
        expect(page.view()["secondary"] == "Check again", "the primary button asked again")
        v = page.click_and_view("#secondary")
        expect((v["status"], v["confirm"], v["secondary_disabled"]) == ("Checking permission…", True, True),
               f"while checking: {v}")
        v = page.wait_step("model")
        expect(v["status"] == "", f"feedback carried to the model step: {v}")

    checks.check("the check's limit is 8000 ms", timer_is_8000_ms)
    checks.check("a check that does not answer in time shows the timeout and gives the button back",
                 check_that_hangs)
    checks.check("a permission still off after the check says so", still_off)
    checks.check("a refused permission, allowed later, passes with Check again", refused_then_granted)


def restart_checks(app, page, checks):
    def local_storage_survives():
        page.open()
        after = app.log_size()
        # Stored and restarted in one turn, as the restart button does.
        page.relaunch("localStorage.setItem('velquin-test-item', 'kept');")
        app.restarted(after)
        page.open()
        kept = page.run("const v = localStorage.getItem('velquin-test-item');"
                        "localStorage.removeItem('velquin-test-item'); return v;")
        expect(kept == "kept", f"the stored item after the restart: {kept!r}")
        stored = os.path.join(app.data_dir, "webkit", "data")
        expect(os.path.isdir(stored) and os.listdir(stored), f"nothing stored under {stored}")

    def restart_keeps_choices():
        page.open()
        v = walk_language(page, "fr")
        expect(v["status"] == "Allow the dictation key", f"input monitoring pending: {v}")
        page.click("#primary")
        v = page.wait_view("the refused request", lambda v: v["restart"] and not v["primary_disabled"])
        expect((v["secondary"], v["reveal"]) == ("Check again", True), f"recovery buttons: {v}")
        expect(page.run("return document.getElementById('restart').textContent;") == "Restart Velquin", "label")
        after = app.log_size()
        try:
            page.click("#restart")
        except WebDriverError:  # the app restarted before the driver had the answer
            pass
        app.restarted(after)
        c = app.config()
        expect(c.get("language") == "fr", f"the choice saved before the restart: {c}")
        # The first setup page of the new start reopens where the user was.
        page.open()
        v = page.wait_view("the setup page after the restart", lambda v: v["step"] in ("language", "permissions"))
        expect((v["step"], v["count"]) == ("permissions", "Step 2 of 5"), f"after the restart: {v}")
        flag = page.run("return localStorage.getItem('velquin-resume-permissions');")
        expect(flag is None, f"the resume flag after the restart: {flag!r}")

    def flag_opens_permissions():
        page.run("localStorage.setItem('velquin-resume-permissions', '1');")
        page.open()
        v = page.wait_view("the permissions step", lambda v: v["step"] == "permissions")
        expect((v["count"], v["back"]) == ("Step 2 of 5", True), f"resumed: {v}")
        expect(page.run("return localStorage.getItem('velquin-resume-permissions');") is None, "the flag stayed")
        page.open()
        v = page.wait_view("a later load", lambda v: v["step"] in ("language", "permissions"))
        expect(v["step"] == "language", "a later load jumped ahead again")

    checks.check("what a page stores survives a restart, in the app's data folder", local_storage_survives)
    checks.check("the restart button saves the choices and the new start reopens on the permissions step",
                 restart_keeps_choices)
    checks.check("the resume flag opens the permissions step once", flag_opens_permissions)


def repair_checks(app, page, checks):
    def repair_after_withdrawal():
        page.open()
        status = page.status()
        expect(status["repair"] is True, f"the status of a withdrawn permission: {status}")
        v = page.wait_step("permission")
        expect(page.call("steps") == [{"kind": "permission", "id": "microphone"}, {"kind": "repair_done"}],
               f"repair plan: {page.call('steps')}")
        expect((v["phase"], v["title"], v["body"], v["status"], v["back"], v["count"]) ==
               ("Permissions", "Allow the microphone", "Velquin needs the microphone to hear you and type what you say.",
                "The microphone is still off. Turn Velquin on in system settings, then check again.", False,
                "Step 1 of 2"), f"repair step: {v}")
        expect((v["primary"], v["secondary"], v["skip"]) == ("Open Microphone settings", "Check again", "Skip for now"),
               f"repair buttons: {v}")
        page.click("#skip")
        v = page.wait_step("repair_done")
        expect((v["title"], v["body"], v["gap_intro"], v["gaps"], v["primary"]) ==
               ("Back to the menu bar", "Velquin keeps running next to the clock.",
                "What you skipped stays off until you allow it in system settings.",
                ["The microphone is off, so Velquin cannot hear you."], "Back to the menu bar"), f"repair end: {v}")
        page.click("#primary")
        c = app.wait_config("the skipped microphone", lambda c: c.get("skipped_permissions") == ["microphone"])
        expect(c.get("onboarding_complete") is True, f"config.json: {c}")
        page.open()
        expect(page.call("steps") == [], "the skipped permission is planned again")

    checks.check("a withdrawn permission gets a repair run that ends with it skipped", repair_after_withdrawal)


def trial_checks(app, page, checks):
    def recording_and_paste():
        page.open()
        walk_language(page)
        page.click("#primary")
        v = page.wait_step("model")
        expect(v["kicker"] == "Already installed", f"the installed model: {v}")
        page.click("#primary")
        v = page.wait_step("trial")
        expect((v["meter_label"], v["primary"], v["secondary"]) ==
               ("Waiting for the test. The meter does not move by itself.", "Record a test", "Send paste test"),
               f"trial: {v}")
        page.run("""window.__levels = 0;
            window.__VELQUIN__.listen('waveform-data', () => { window.__levels += 1; });""")
        page.click("#primary")
        page.wait_view("the recording", lambda v: v["primary"] == "Stop and transcribe" and not v["primary_disabled"])
        v = page.wait_view("the meter to move", lambda v: v["meter"] not in ("", "0%"))
        expect(v["meter_label"] == "Sound", f"the meter while recording: {v}")
        # Levels come at most every 50 ms: 40 of them are two seconds of
        # sound, enough for a transcription.
        wait_until("two seconds of sound", lambda: page.run("return window.__levels;") >= 40)
        page.click("#primary")
        v = page.wait_view("the transcript", lambda v: v["primary"] == "Record a test" and len(v["results"]) > 2)
        expect(v["results"][2].strip() == TRIAL_PHRASE, f"the result lines: {v['results']}")
        expect((v["meter"], v["meter_label"]) == ("0%", "Waiting for the test. The meter does not move by itself."),
               f"meter after the test: {v}")
        # The probe's Control+V lands in this window; the phrase is on the clipboard.
        page.click("#secondary")
        v = page.wait_view("the paste reply", lambda v: v["status"] != "")
        reply = ("A frase de teste foi copiada e o atalho de colar foi enviado.", True)
        expect((v["status"], v["confirm"]) == reply, f"paste reply: {v}")
        # Nothing it reports has changed: the status poll's redraw keeps it.
        expect(page.poll() is True, "the status poll did not redraw the step")
        v = page.view()
        expect((v["status"], v["confirm"]) == reply, f"paste reply after a poll: {v}")
        clip = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True)
        expect(clip.stdout == "Teste de colar do Velquin.", f"clipboard {clip.stdout!r}")

    def meter_threshold():
        # The meter counts only while recording: start one, then feed levels.
        page.click("#primary")
        page.wait_view("the recording", lambda v: v["primary"] == "Stop and transcribe" and not v["primary_disabled"])
        page.run(HOLD_POLL)
        for level, width, label in [(0.09, "9%", "Sound"), (0.08, "8%", "Silence"), (2.0, "100%", "Sound")]:
            # Level and read-out in one turn: the simulated microphone's own
            # levels come on later turns.
            got = page.run("window.VelquinOnboarding.onWaveformData([arguments[0]]);" +
                           "return [document.getElementById('meter-bar').style.width,"
                           " document.getElementById('meter-label').textContent];", level)
            expect(got == [width, label], f"level {level}: got {got}")
        page.click("#skip")
        page.wait_step("done")

    def switch_outlives_a_redraw():
        # A status reply's redraw can run inside a click, between the switch's
        # toggle and its change event: the switch as toggled is what is saved.
        page.run("document.getElementById('improve').checked = true;")
        expect(page.poll() is True, "the status poll did not redraw the summary")
        expect(page.run("return document.getElementById('improve').checked;") is True,
               "the summary's redraw turned the switch back off")
        page.click("#primary")
        c = app.wait_config("the finished setup", lambda c: c.get("onboarding_complete") is True)
        expect(c.get("improve_phrasing") is True, f"config.json: {c}")

    checks.check("a test recording moves the meter and shows the transcript; the paste test", recording_and_paste)
    checks.check("the meter reads Sound above 8 and Silence at 8", meter_threshold)
    checks.check("the summary's switch keeps a toggle that a redraw came in the middle of", switch_outlives_a_redraw)


def search_checks(app, page, checks, hub):
    def search_after_failed_download():
        page.open()
        walk_language(page)
        page.click("#primary")
        page.wait_step("model")
        page.click("#primary")  # the local hub has no such file
        v = page.wait_view("the failed download", lambda v: v["primary"] == "Try again" and not v["primary_disabled"])
        expect(v["status"] != "" and not v["confirm"] and v["search"] is not None, f"the failed download: {v}")
        # The model was on the computer all along, in a folder the search looks in.
        models = os.path.join(app.dirs["HOME"], "models")
        os.makedirs(models)
        subprocess.run([sys.executable, MAKE_MODEL, os.path.join(models, "ggml-base.bin"), "--language", "pt",
                        "--phrase", TRIAL_PHRASE], check=True)
        page.click("#search-button")
        found = "Encontrado(s) 1 modelo(s) no computador: ggml-base.bin"
        v = page.wait_view("the search's answer", lambda v: v["status"] == found)
        seen = lambda v: (v["status"], v["confirm"], v["kicker"], v["primary"], v["skip"], v["search"])
        want = (found, True, "Already installed", "Continue", None, None)
        expect(seen(v) == want, f"after the search: {v}")
        expect(page.poll() is True, "the status poll did not redraw the step")
        v = page.view()
        expect(seen(v) == want, f"after a poll: {v}")
        # Moving on is acting: the answer stays behind.
        page.click("#primary")
        v = page.wait_step("trial")
        expect(v["status"] == "", f"the search's answer carried to the test step: {v}")

    checks.check("a model found by the search replaces the failed download's error, through the polls",
                 search_after_failed_download)


def short_screen_checks(app, page, checks):
    def buttons_in_sight():
        page.open()
        page.wait_step("language")
        got = page.run("const r = document.getElementById('primary').getBoundingClientRect();"
                       "return [r.top, r.bottom, window.innerHeight, document.documentElement.scrollHeight];")
        top, bottom, height, content = got
        expect(height == SHORT_WORK_AREA[3], f"the window is not fitted to the short work area: {got}")
        expect(content > height, f"the step fits its window, which shows nothing: {got}")
        expect(0 <= top and bottom <= height, f"the step's button lies outside the window: {got}")

    checks.check("on a screen too short for the step its button stays in sight, the page scrolling under it",
                 buttons_in_sight)


def language_checks(app_path, driver, work, checks):
    # The texts that name the paste shortcut name this desktop's, Ctrl+V.
    pt_paste = ("Se pular, o Velquin copia o texto e você cola com Ctrl+V.",
                "Colar: desligado. A transcrição continua. O Velquin copia o texto para Ctrl+V.")
    en_paste = ("If you skip this, Velquin copies the text and you paste it yourself with Ctrl+V.",
                "Paste: off. Transcription still works. Velquin copies the text for Ctrl+V.")
    cases = [("pt_PT.UTF-8", "pt-BR", "Em qual idioma você vai ditar?", "Passo 1 de 5", pt_paste),
             ("pt_BR.UTF-8", "pt-BR", "Em qual idioma você vai ditar?", "Passo 1 de 5", pt_paste),
             ("es_ES.UTF-8", "en", "What language will you speak?", "Step 1 of 5", en_paste)]
    for locale, lang, title, count, paste in cases:
        def one(locale=locale, lang=lang, title=title, count=count, paste=paste):
            app = App(app_path, driver, os.path.join(work, locale),
                      env={"LANG": locale, "LC_ALL": "", "LC_MESSAGES": "", "LANGUAGE": ""}).start()
            try:
                page = Page(app)
                page.open()
                v = page.view()
                got = (page.run("return document.documentElement.lang;"), v["title"], v["count"])
                expect(got == (lang, title, count), f"{locale}: got {got}")
                got = (page.call("text", "accessSkipNote"), page.call("text", "trialPasteOff"))
                expect(got == paste, f"{locale}: the paste texts {got}")
            finally:
                app.stop()
        checks.check(f"the system language {locale} gives the page in {lang}", one)


GROUPS = {
    # group -> simulated permissions, microphone amplitude, model file put in place
    "rules": ("", 0, None),
    "first_run": ("", 0.3, None),
    "skip_mic": ("microphone:denied", 0, None),
    "check_again": ("input_monitoring:denied,accessibility:not_determined>granted", 0, None),
    "restart": ("input_monitoring:denied", 0, None),
    "repair": ("microphone:denied", 0, "ggml-large-v3-turbo.bin"),
    "trial": ("", 0.3, "ggml-large-v3-turbo.bin"),
    "search": ("", 0, None),
    "short_screen": ("", 0, None),
}
# x, y, width, height: panels above and below a 1080-pixel screen.
SHORT_WORK_AREA = (0, 40, 1920, 600)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
    parser.add_argument("--group", choices=sorted(list(GROUPS) + ["languages"]), required=True)
    opts = parser.parse_args()

    work = tempfile.mkdtemp(prefix="velquin-onboarding-")
    checks = Checks()
    hub = None
    app = None
    # A step outside the checks that fails (the app's start, a session that
    # never comes) ends the run with its exception; the log says why.
    ended_early = True
    try:
        if opts.group == "languages":
            language_checks(opts.app, opts.driver, work, checks)
        else:
            permissions, amplitude, model = GROUPS[opts.group]
            env = {"VELQUIN_SIM_AUDIO": write_tone_device(work, amplitude)}
            if permissions:
                env["VELQUIN_SIM_PERMISSIONS"] = permissions
            if opts.group == "restart":
                # The test's windows stand in for the app's own setup window,
                # so the test alone decides when the resume flag is read.
                env["VELQUIN_TEST_NO_SETUP_WINDOW"] = "1"
            if opts.group in ("first_run", "search"):
                hub = Hub(os.path.join(work, "hub"), TRIAL_PHRASE)
                env["VELQUIN_MODEL_HUB_BASE"] = hub.base
            if opts.group == "short_screen":
                announce_work_area(*SHORT_WORK_AREA)
            app = App(opts.app, opts.driver, os.path.join(work, "app"), env=env, with_model=model)
            if opts.group == "repair":
                # Setup was finished earlier; the microphone was withdrawn since.
                with open(os.path.join(app.data_dir, "config.json"), "w", encoding="utf-8") as f:
                    json.dump({"language": "pt", "shortcut": "AltGr", "mode": "push-to-talk", "auto_paste": True,
                               "show_overlay": True, "onboarding_complete": True}, f)
            app.start()
            page = Page(app)
            if opts.group == "rules":
                page.open()
                rule_checks(page, checks)
            else:
                globals()[f"{opts.group}_checks"](app, page, checks, *([hub] if hub else []))
        ended_early = False
    finally:
        if app:
            app.stop()
        if hub:
            hub.close()
        if (checks.failed or ended_early) and app:
            print(app.log_text()[-6000:], file=sys.stderr)
        shutil.rmtree(work, ignore_errors=True)
    print(f"{checks.passed} passed, {checks.failed} failed")
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
