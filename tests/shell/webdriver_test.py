"""Drives an application built on the shell with WebKitWebDriver.

    python3 webdriver_test.py --app PATH [--test-commands] [--driver PATH]

Run under Xvfb. With --test-commands the app must also offer the test host's
commands (dispatcher_calls, echo_event, fail, emit_and_quit); without it only
what the real app offers is used (get_app_version). The last check ends the
app.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "webdriver"))
from velquin_webdriver import Checks, Driver, WebDriverError, expect, open_page, wait_until  # noqa: E402

APP_PAGE = "velquin://localhost/overlay.html"


def open_app_page(session):
    open_page(session, APP_PAGE)


# Invokes a command and reports {ok, value|error} to the driver.
INVOKE = """
const [name, args, done] = arguments;
window.__VELQUIN__.invoke(name, args).then(
  (value) => done({ok: true, value: value}),
  (error) => done({ok: false, error: error}));
"""

# Posts straight to the message channel, as a page script that bypasses the
# page interface (or guesses the key) would.
RAW_POST = """
const [message, done] = arguments;
window.webkit.messageHandlers.velquin.postMessage(message).then(
  (text) => done({answered: true, reply: JSON.parse(text)}),
  (error) => done({answered: false, error: String(error)}));
"""

TRICKY = {
    "text": "</script><script>window.__pwned = 1</script> \"'` \\ ${x} \u2028\u2029 caf\u00e9 \U0001F399",
    "nested": {"list": [1, 2.5, None, True, "x"]},
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
    parser.add_argument("--test-commands", action="store_true")
    opts = parser.parse_args()

    checks = Checks()
    with Driver(opts.app, opts.driver) as session:
        open_app_page(session)

        def interface_shape():
            keys = session.run("return Object.keys(window.__VELQUIN__).sort();")
            expect(keys == ["invoke", "listen"], f"page interface members {keys}")
            expect(session.run("return Object.isFrozen(window.__VELQUIN__);") is True, "not frozen")

        def command_result():
            reply = session.run_async(INVOKE, "get_app_version", {})
            expect(reply == {"ok": True, "value": "0.3.2"}, f"get_app_version gave {reply}")

        def unknown_command():
            reply = session.run_async(INVOKE, "Get_App_Version", {})
            expect(reply == {"ok": False, "error": "Command Get_App_Version not found"},
                   f"unknown command gave {reply}")

        def refused_without_key():
            before = session.run_async(INVOKE, "dispatcher_calls", {})["value"] if opts.test_commands else None
            for message in ({"name": "get_app_version", "args": {}},
                            {"key": "0" * 64, "name": "get_app_version", "args": {}},
                            "get_app_version"):
                reply = session.run_async(RAW_POST, message)
                expect(reply.get("answered") and reply["reply"] ==
                       {"ok": False, "error": "invoke refused: invalid invoke key"},
                       f"{message!r} gave {reply}")
            if opts.test_commands:
                after = session.run_async(INVOKE, "dispatcher_calls", {})["value"]
                # Only the second dispatcher_calls call itself was dispatched.
                expect(after == before + 1, f"dispatcher saw refused calls ({before} -> {after})")

        def event_from_worker_thread():
            reply = session.run_async("""
                const [payload, done] = arguments;
                const seen = [];
                const unlisten = window.__VELQUIN__.listen('test-event', (p) => {
                  seen.push(p);
                  unlisten();
                  // A second emit must not reach the removed listener.
                  window.__VELQUIN__.invoke('echo_event', {payload: 'again'}).then(() =>
                    window.__VELQUIN__.invoke('get_app_version', {})).then(() =>
                    done({seen: seen, pwned: window.__pwned === 1}));
                });
                window.__VELQUIN__.invoke('echo_event', {payload: payload});
            """, TRICKY)
            expect(reply["seen"] == [TRICKY], f"event payload arrived as {reply['seen']}")
            expect(reply["pwned"] is False, "payload text ran as script")

        def command_error_text():
            reply = session.run_async(INVOKE, "fail", {"message": "Erro ao salvar: \u2028 </script>"})
            expect(reply == {"ok": False, "error": "Erro ao salvar: \u2028 </script>"}, f"gave {reply}")

        def refused(uri):
            return uri in session.run_async(INVOKE, "refused_navigations", {})["value"]

        def navigation_refused():
            # Each attempt is seen refused by the shell, and the window stays
            # on the app page with a working page interface.
            for target in ("file:///etc/hostname", "http://127.0.0.1:9/", "data:text/html,<p>x</p>",
                           "velquin://elsewhere/overlay.html", "velquin://localhost.evil/overlay.html"):
                session.navigate(target)
                wait_until(f"the refusal of {target}", lambda: refused(target))
                expect(session.url() == APP_PAGE, f"{target}: driver window at {session.url()}")
            # (WebKit itself stops a page from going to plain http here.)
            for target in ("https://example.invalid/page", "velquin://elsewhere/other.html"):
                session.run("location.href = arguments[0];", target)
                wait_until(f"the refusal of {target}", lambda: refused(target))
                frame_target = target + "?frame"
                session.run("""
                    const f = document.createElement('iframe');
                    f.id = 'probe';
                    f.src = arguments[0];
                    document.body.appendChild(f);
                """, frame_target)
                wait_until(f"the refusal of {frame_target}", lambda: refused(frame_target))
                frame = session.run("""
                    const f = document.getElementById('probe');
                    const href = f.contentWindow.location.href;
                    f.remove();
                    return href;
                """)
                expect(frame == "about:blank", f"frame reached {frame}")
                expect(session.url() == APP_PAGE, f"{target}: page at {session.url()}")
            reply = session.run_async(INVOKE, "get_app_version", {})
            expect(reply == {"ok": True, "value": "0.3.2"}, f"page interface after refusals: {reply}")

        def new_window_refused():
            opened = session.run("return window.open('velquin://localhost/overlay.html') === null;")
            handles = session.cmd("GET", "/window/handles")
            expect(opened is True and len(handles) == 1, f"window.open gave a window ({handles})")

        def unknown_asset_not_served():
            status = session.run_async("""
                const done = arguments[0];
                Promise.all(['overlay.html', 'assets/icon.png', 'nothing.html'].map((p) =>
                  fetch(p).then((r) => [r.status, r.headers.get('content-type')], (e) => ['error', String(e)])))
                  .then(done);
            """)
            expect(status[0] == [200, "text/html; charset=utf-8"], f"overlay.html gave {status[0]}")
            expect(status[1] == [200, "image/png"], f"icon.png gave {status[1]}")
            expect(status[2][0] in (404, "error"), f"an unknown path gave {status[2]}")

        def module_scripts_load():
            probe = APP_PAGE.replace("overlay.html", "module-probe.html")
            open_page(session, probe, "return window.moduleProbe !== undefined;")
            expect(session.run("return window.moduleProbe;") == "module loaded", "module script did not run")
            open_app_page(session)

        def sent_as_the_loop_ends():
            # The page hears the event and the answer sent just before the
            # end. The host goes on serving the driver after its loop, so an
            # app gone before the driver heard back is a failure too.
            try:
                reply = session.run_async("""
                    const [payload, done] = arguments;
                    let seen = null;
                    window.__VELQUIN__.listen('test-event', (p) => { seen = p; });
                    window.__VELQUIN__.invoke('emit_and_quit', {payload: payload}).then(
                      (value) => done({seen: seen, value: value}),
                      (error) => done({seen: seen, error: error}));
                """, "last words")
            except WebDriverError as e:
                reply = f"no answer before the app ended: {e}"
            expect(reply == {"seen": "last words", "value": "last words"}, f"the page got {reply}")

        checks.check("the page interface has exactly invoke and listen", interface_shape)
        checks.check("a command call resolves with its result", command_result)
        checks.check("an unknown name is rejected as not found", unknown_command)
        checks.check("calls without the right key are refused before the dispatcher", refused_without_key)
        if opts.test_commands:
            checks.check("an event emitted on a worker reaches the page's listener once", event_from_worker_thread)
            checks.check("a command's error text reaches the page unchanged", command_error_text)
        if opts.test_commands:
            checks.check("navigation away from the app page's origin is refused", navigation_refused)
        checks.check("pages cannot open new windows", new_window_refused)
        if opts.test_commands:
            checks.check("module scripts load from the app scheme", module_scripts_load)
        checks.check("app assets are served with their types, unknown paths are not", unknown_asset_not_served)
        if opts.test_commands:
            checks.check("what is sent to a page as the loop ends still reaches it", sent_as_the_loop_ends)
    print(f"{checks.passed} passed, {checks.failed} failed")
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
