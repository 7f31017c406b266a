"""Commands called from a page of the real application under Xvfb: raw
bytes, which no named argument accepts, and relaunch_app.

    python3 commands_page_test.py --app PATH [--driver PATH]

The app is started by WebKitWebDriver with a marker argument of its own and
its log lines on a file. After the call, the app must end its main loop,
start again in the same process with the same arguments, and come up again:
never two processes with the marker, and the new start must get the data
directory's lock (it would otherwise hand over and end).
"""

import argparse
import os
import shutil
import signal
import sys
import tempfile
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "webdriver"))
from velquin_webdriver import (  # noqa: E402
    PATIENCE_S, Checks, Session, WebDriverError, expect, open_page, start_driver, stop_process,
    wait_until)

STARTING = "Iniciando Velquin..."
READY = "Velquin configurado com sucesso e ativo em segundo plano."
RESTARTING = "Reiniciando o Velquin..."
HANDED_OVER = "Velquin já está em execução"
UNLOCKED = "Não foi possível travar a pasta de dados"
BYTES_REFUSED = ("invalid args `config` for command `update_config`: command update_config "
                 "expected a value for key config but the IPC call used a bytes payload")
INVOKE_WITH_BYTES = """
const [name, done] = arguments;
window.__VELQUIN__.invoke(name, new Uint8Array([123, 125])).then(
  (value) => done({ok: true, value: value}),
  (error) => done({ok: false, error: error}));
"""


def processes_with(marker):
    """pid -> argument list of every process started with `marker`."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().split(b"\0")[:-1]
        except OSError:
            continue
        if marker.encode() in args:
            found[int(entry)] = [a.decode(errors="replace") for a in args]
    return found


def thread_count(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def running_instances(marker):
    """The processes with `marker` that run the app. A child the app is
    starting (a web process) shows the app's arguments too until it runs its
    own program, but with a single thread; the app runs several."""
    return {pid: args for pid, args in processes_with(marker).items() if thread_count(pid) > 1}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
    opts = parser.parse_args()

    marker = f"--relaunch-probe-{uuid.uuid4().hex}"
    home = tempfile.mkdtemp(prefix="velquin-relaunch-")
    env = dict(os.environ, VELQUIN_LOG="info", VELQUIN_LOG_STYLE="never")
    for var in ("HOME", "VELQUIN_DATA_DIR", "HF_HOME", "HF_HUB_CACHE", "XDG_CACHE_HOME",
                "XDG_DATA_HOME", "XDG_CONFIG_HOME"):
        env[var] = os.path.join(home, var.lower())
        os.makedirs(env[var], exist_ok=True)
    log_path = os.path.join(home, "app.log")
    pid = None
    driver = None
    session = None

    def log_text():
        with open(log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    checks = Checks()
    try:
        # The driver starts the app, whose output goes to the same log.
        with open(log_path, "wb") as log:
            driver, base = start_driver(opts.driver, env=env, stdout=log, stderr=log)
        session = Session(base)
        session.start(os.path.abspath(opts.app), ["--automation", marker])
        session.cmd("POST", "/timeouts", {"script": int(PATIENCE_S * 1000)})
        open_page(session, "velquin://localhost/overlay.html")
        wait_until("the first start's setup", lambda: READY in log_text(), PATIENCE_S)
        before = running_instances(marker)
        expect(len(before) == 1, f"processes with the marker before the call: {before}")
        [(pid, args)] = before.items()

        def bytes_refused():
            reply = session.run_async(INVOKE_WITH_BYTES, "update_config")
            expect(reply == {"ok": False, "error": BYTES_REFUSED}, f"update_config gave {reply}")

        def relaunched_in_place():
            try:
                session.run("window.__VELQUIN__.invoke('relaunch_app', {}); return true;")
            except WebDriverError:
                pass  # the page may be gone with the old image before the driver hears back
            seen = set()

            def restarted():
                seen.update(running_instances(marker))
                return log_text().count(READY) >= 2

            wait_until("the second start's setup", restarted, PATIENCE_S)
            text = log_text()
            first_ready = text.find(READY)
            restarting = text.find(RESTARTING)
            second_start = text.find(STARTING, max(restarting, 0))
            second_ready = text.find(READY, max(second_start, 0))
            expect(0 <= first_ready < restarting < second_start < second_ready,
                   "the new start did not follow the end of the old loop:\n" + text)
            expect(seen == {pid}, f"processes seen with the marker: {sorted(seen)}, first {pid}")
            after = running_instances(marker)
            expect(after == {pid: args}, f"after the restart {after}, before {pid}: {args}")
            expect(HANDED_OVER not in text and UNLOCKED not in text,
                   "the new start did not get the data directory:\n" + text)

        checks.check("raw bytes from the page are refused as a bytes payload", bytes_refused)
        checks.check("relaunch_app starts the app again in place, with its arguments",
                     relaunched_in_place)
    except Exception as e:  # report, then clean up
        checks.failed += 1
        print(f"FAIL starting the app: {type(e).__name__}: {e}", flush=True)
    finally:
        if pid is not None:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        if session:
            session.close()
        if driver:
            stop_process(driver)
        shutil.rmtree(home, ignore_errors=True)

    print(f"{checks.passed} passed, {checks.failed} failed")
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
