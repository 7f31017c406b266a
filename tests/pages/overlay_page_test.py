"""The capsule page in the real WebKitGTK window, driven by WebKitWebDriver.

    python3 overlay_page_test.py --app PATH [--driver PATH]

Run under Xvfb. The app must offer the test host's echo_event command, which
plays the app's events to the page from a worker thread.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "webdriver"))
from velquin_webdriver import Checks, Driver, expect, held_timers, open_page, wait_until  # noqa: E402

PAGE = "velquin://localhost/overlay.html"

# Emits one event and reports once the page's own listener has seen it (a
# listener added later runs after the page's).
PLAY = """
const [event, payload, done] = arguments;
const unlisten = window.__VELQUIN__.listen(event, () => { unlisten(); setTimeout(() => done(true), 0); });
window.__VELQUIN__.invoke('echo_event', {event: event, payload: payload});
"""

# The page's clock, held still so the holds can be stepped through.
FAKE_CLOCK = """
window.__now = arguments[0];
Date.now = () => window.__now;
if (window.__timers) window.__timers.run_due();
"""

# The page's own timers, run when the held clock reaches them (set_time
# runs what is due). Timers that overlay.js does not start stay real.
FAKE_TIMERS = held_timers("overlay.js")

VIEW = """
const $ = (id) => document.getElementById(id);
const text = $('text');
return {
  pill: $('pill').className,
  dot: $('dot').className,
  spinner: !$('spinner').hidden,
  label: $('label').textContent,
  hint: $('hint').textContent,
  caption: $('caption').textContent,
  text: text.textContent,
  placeholder: text.classList.contains('placeholder'),
  markup: text.children.length + $('delivery').children.length + $('hint').children.length,
  delivery: $('delivery').hidden ? null : $('delivery').textContent,
  delivery_color: getComputedStyle($('delivery')).color,
  badge: $('badge').hidden ? null : $('badge-label').textContent,
  badge_class: $('badge').className,
  copy: $('copy').hidden ? null : $('copy').textContent,
  copy_title: $('copy').title,
  bars: Array.from(document.querySelectorAll('#wave .bar')).map((b) => b.style.height || '4px'),
  lang: document.documentElement.lang,
  title: document.title,
};
"""

GREEN = "rgb(48, 209, 88)"
BLUE = "rgb(100, 210, 255)"
ORANGE = "rgb(255, 159, 10)"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--driver", default="/usr/bin/WebKitWebDriver")
    opts = parser.parse_args()

    checks = Checks()
    with Driver(opts.app, opts.driver) as session:
        open_page(session, PAGE, "return !!window.__VELQUIN__ && !!document.getElementById('pill');")
        clock = {"now": 1_000_000}

        def set_time(ms):
            clock["now"] = ms
            session.run(FAKE_CLOCK, ms)

        def later(ms):
            set_time(clock["now"] + ms)

        def play(event, payload):
            session.run_async(PLAY, event, payload)

        def state(name, text=None, delivery=None):
            payload = {"state": name}
            if text is not None:
                payload["text"] = text
            if delivery is not None:
                payload["delivery"] = delivery
            play("overlay-state", payload)

        def view():
            return session.run(VIEW)

        def fresh():
            # Past every hold, so an early "idle" is never in the way.
            later(60_000)

        def static_texts():
            v = view()
            expect((v["lang"], v["title"]) == ("pt-BR", "Velquin Overlay"), f"document {v['lang']} {v['title']}")
            expect((v["label"], v["hint"], v["caption"]) == ("Gravando", "Fale — o texto aparece aqui", "Texto reconhecido"),
                   f"static texts {v}")
            expect(v["text"] == "Ouvindo sua voz..." and v["placeholder"], f"card {v}")
            expect(v["copy"] is None and v["copy_title"] == "Copiar texto" and v["badge"] is None and v["delivery"] is None,
                   f"outcome parts shown at load: {v}")

        def each_state():
            fresh()
            cases = [
                # state, text, delivery -> pill, label, hint, caption, card, placeholder, spinner
                ("recording", "Ouvindo sua voz...", None,
                 "state-recording", "Gravando", "Fale — a prévia aparece abaixo", "Prévia (ainda não final)",
                 "Ouvindo sua voz...", True, False),
                ("recording", "Listening…", None,
                 "state-recording", "Gravando", "Fale — a prévia aparece abaixo", "Prévia (ainda não final)",
                 "Listening…", True, False),
                ("transcribing", "Transcrevendo...", None,
                 "state-transcribing", "Transcrevendo", "Processando o áudio…", "Texto em preparação",
                 "Transcrevendo...", True, True),
                ("transcribing", "", None,
                 "state-transcribing", "Transcrevendo", "Processando o áudio…", "Texto em preparação",
                 "Transcrevendo…", True, True),
                ("success", "Olá mundo", None,
                 "state-success", "Pronto", "Leia o texto abaixo", "Texto transcrito",
                 "Olá mundo", False, False),
                ("idle", "Não ouvi nada. Fale mais perto do microfone.", None,
                 "state-error", "Atenção", "Algo impediu o ditado", "Mensagem",
                 "Não ouvi nada. Fale mais perto do microfone.", False, False),
                ("error", "Falha", None,
                 "state-error", "Atenção", "Algo impediu o ditado", "Mensagem", "Falha", False, False),
                ("idle", "", None,
                 "state-idle", "Atenção", "Veja a mensagem abaixo", "Mensagem", "Ouvindo sua voz...", True, False),
                ("whatever", "", None,
                 "state-idle", "Atenção", "Veja a mensagem abaixo", "Mensagem", "Ouvindo sua voz...", True, False),
            ]
            for (name, text, delivery, pill, label, hint, caption, card, placeholder, spinner) in cases:
                fresh()
                state(name, text, delivery)
                v = view()
                got = (v["pill"], v["label"], v["hint"], v["caption"], v["text"], v["placeholder"], v["spinner"])
                want = ("pill " + pill, label, hint, caption, card, placeholder, spinner)
                expect(got == want, f"{name!r} {text!r}: got {got}, want {want}")
                expect(v["dot"] == "dot " + pill[len("state-"):], f"{name!r}: dot {v['dot']}")

        def status_ring():
            # The dot, its ring (the dot's ::after) and the spinner.
            look = """
                const dot = document.getElementById('dot');
                const ring = getComputedStyle(dot, '::after');
                return [getComputedStyle(dot).visibility, ring.visibility, ring.animationName,
                        ring.animationDuration, ring.animationIterationCount, !document.getElementById('spinner').hidden];
            """
            cases = [
                ("recording", ["visible", "visible", "pulse", "1.4s", "infinite", False]),
                ("transcribing", ["hidden", "visible", "pulse", "0.9s", "infinite", True]),
            ]
            for name, want in cases:
                fresh()
                state(name)
                got = session.run(look)
                expect(got == want, f"{name}: dot and ring {got}, want {want}")

        def outcomes():
            cases = [
                (None, "Inserido no app onde o cursor está", GREEN, "Inserido", "green"),
                ("pasted", "Inserido no app onde o cursor está", GREEN, "Inserido", "green"),
                ("inserted", "Inserido no app onde o cursor está", GREEN, "Inserido", "green"),
                ("copied", "Copiado para a área de transferência — cole com Ctrl+V", BLUE, "Copiado", "blue"),
                ("error", "Não foi possível inserir o texto", ORANGE, None, None),
                # A capture test that heard the user: a success, and nothing was pasted.
                ("test", "Teste de captura — nada foi colado", GREEN, None, None),
                ("<b>enviado</b>", "<b>enviado</b>", GREEN, None, None),
            ]
            for delivery, line, color, badge, badge_class in cases:
                fresh()
                state("recording", "Ouvindo sua voz...")
                state("success", "Texto final", delivery)
                v = view()
                expect((v["delivery"], v["delivery_color"], v["badge"]) == (line, color, badge),
                       f"delivery {delivery!r}: {v['delivery']!r} {v['delivery_color']} badge {v['badge']!r}")
                if badge_class:
                    expect(badge_class in v["badge_class"].split(), f"badge class {v['badge_class']}")
                expect(v["copy"] == "Copiar", f"copy button with a transcript: {v['copy']!r}")
                expect(v["markup"] == 0, "a delivery value became markup")
            # The next dictation's "recording" clears the outcome.
            fresh()
            state("recording", "Ouvindo sua voz...")
            v = view()
            expect(v["delivery"] is None and v["badge"] is None and v["copy"] is None, f"outcome kept: {v}")
            # A success without a transcript has nothing to copy.
            state("success", "")
            v = view()
            expect(v["copy"] is None and v["text"] == "Ouvindo sua voz..." and v["placeholder"], f"empty success {v}")

        def error_notice():
            fresh()
            notice = "Não ouvi nada. Fale mais perto do microfone."
            state("idle", notice)
            v = view()
            expect(v["delivery"] == notice and v["delivery_color"] == ORANGE, f"delivery line {v}")
            expect(v["badge"] is None and v["copy"] is None, f"outcome parts in error {v}")
            later(4100)
            state("idle", "")
            expect(view()["pill"] == "pill state-error", "an idle 4100 ms after an error cleared it")
            later(200)
            state("idle", "")
            v = view()
            expect(v["pill"] == "pill state-idle" and v["delivery"] is None, f"idle after the hold {v}")

        def success_hold():
            fresh()
            state("success", "Bom dia", "copied")
            later(3000)
            state("idle", "")
            state("idle")
            state("idle", "   ")
            v = view()
            expect(v["pill"] == "pill state-success" and v["text"] == "Bom dia", f"early idle not ignored: {v}")
            later(1799)
            state("idle", "")
            v = view()
            expect(v["pill"] == "pill state-success", f"an idle 4799 ms after a success was not ignored: {v}")
            later(1)
            state("idle", "")
            v = view()
            expect((v["pill"], v["label"], v["hint"], v["badge"], v["delivery"]) ==
                   ("pill state-idle", "Atenção", "Veja a mensagem abaixo", None, None), f"idle 4800 ms later {v}")
            # An idle with a message is never held back.
            state("success", "Bom dia")
            later(100)
            state("idle", "Erro")
            expect(view()["pill"] == "pill state-error", "an idle with text was held back")

        def waveform():
            fresh()
            state("recording", "Ouvindo sua voz...")
            play("waveform-data", [0.5, 0.1, 1.0])
            v = view()
            expect(v["bars"] == ["12px", "4px", "24px"] * 3, f"three levels over nine bars: {v['bars']}")
            play("waveform-data", [0, 0.3, 2.0, 0.21, 0.5, 0.5, 0.5])
            # 0 counts as 0.06 (1.44 -> 1 -> the 4 px minimum); 0.21 -> 5.04 -> 5.
            expect(view()["bars"] == ["4px", "7px", "24px", "5px", "12px", "12px", "12px", "4px", "7px"],
                   f"seven levels: {view()['bars']}")
            for bad in ([], {"0": 1}, "0.5", None):
                play("waveform-data", bad)
            expect(view()["bars"][4] == "12px", "an unexpected payload moved the bars")
            state("transcribing", "Transcrevendo...")
            expect(view()["bars"] == ["4px"] * 9, "leaving recording did not reset the bars")

        def live_text():
            fresh()
            state("recording", "Ouvindo sua voz...")
            play("transcription-chunk", {"text": "olá com"})
            v = view()
            expect((v["hint"], v["caption"], v["text"], v["placeholder"]) ==
                   ("Prévia do reconhecimento", "Prévia (ainda não final)", "olá com", False), f"chunk {v}")
            play("transcription-chunk", {"text": ""})
            play("transcription-chunk", {})
            expect(view()["text"] == "olá com", "an empty chunk changed the preview")
            # A chunk while the capsule shows no recording brings the recording look.
            state("idle", "")
            play("transcription-chunk", {"text": "de novo"})
            v = view()
            expect((v["pill"], v["text"], v["placeholder"]) == ("pill state-recording", "de novo", False),
                   f"chunk while idle {v}")

        def chunk_over_a_result():
            # The next dictation records while the last one is transcribed or
            # shows its result: its preview takes the capsule.
            cases = [
                ("transcribing", "Transcrevendo...", None),
                ("success", "final", "copied"),
                ("idle", "Não ouvi nada. Fale mais perto do microfone.", None),
            ]
            for name, text, delivery in cases:
                fresh()
                state("recording", "Ouvindo sua voz...")
                state(name, text, delivery)
                play("transcription-chunk", {"text": "nova fala"})
                v = view()
                got = (v["pill"], v["label"], v["text"], v["placeholder"], v["delivery"], v["badge"], v["copy"])
                want = ("pill state-recording", "Gravando", "nova fala", False, None, None, None)
                expect(got == want, f"chunk over {name!r}: got {got}, want {want}")

        def text_never_markup():
            fresh()
            hostile = '<img src=x onerror="window.__pwned=1"><b>negrito</b> & </div>'
            state("success", hostile)
            v = view()
            expect(v["text"] == hostile and v["markup"] == 0, f"transcript became markup: {v['text']!r}")
            state("recording", "Ouvindo sua voz...")
            play("transcription-chunk", {"text": hostile})
            v = view()
            expect(v["text"] == hostile and v["markup"] == 0, "chunk became markup")
            fresh()
            state("idle", hostile)
            v = view()
            expect(v["delivery"] == hostile and v["markup"] == 0, "notice became markup")
            expect(session.run("return window.__pwned === undefined;"), "page ran the payload")

        def copy_button():
            fresh()
            session.run(FAKE_TIMERS)
            state("success", "  copiar isto  ")
            session.run("""
                window.__copied = [];
                navigator.clipboard.writeText = (t) => { window.__copied.push(t); return Promise.resolve(); };
                window.__bubbled = 0;
                document.body.addEventListener('click', () => window.__bubbled++);
                document.getElementById('copy').click();
            """)
            wait_until("the copy feedback", lambda: view()["copy"] == "Copiado")
            expect(session.run("return window.__copied;") == ["copiar isto"], "copied text")
            expect(session.run("return window.__bubbled;") == 0, "the click reached the page")
            later(1599)
            expect(view()["copy"] == "Copiado", f"the feedback went before 1600 ms: {view()['copy']!r}")
            later(1)
            expect(view()["copy"] == "Copiar", f"the feedback stayed 1600 ms: {view()['copy']!r}")
            session.run("""
                navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
                document.getElementById('copy').click();
            """)
            wait_until("the failure feedback", lambda: view()["copy"] == "Falhou")
            later(1599)
            expect(view()["copy"] == "Falhou", f"the failure went before 1600 ms: {view()['copy']!r}")
            later(1)
            expect(view()["copy"] == "Copiar", f"the failure stayed 1600 ms: {view()['copy']!r}")

        set_time(clock["now"])
        checks.check("static texts at load", static_texts)
        checks.check("each state shows its look and texts", each_state)
        checks.check("the status dot's ring pulses while recording and transcribing", status_ring)
        checks.check("success shows the outcome line and badge of its delivery", outcomes)
        checks.check("an idle with a message shows the error look and holds 4200 ms", error_notice)
        checks.check("an idle without text is ignored for 4800 ms after a success", success_hold)
        checks.check("waveform levels drive the nine bars", waveform)
        checks.check("live preview text from transcription-chunk", live_text)
        checks.check("a preview chunk over a result shows the next recording", chunk_over_a_result)
        checks.check("texts from outside are shown as text, never markup", text_never_markup)
        checks.check("the copy button copies the transcript and shows the outcome for 1600 ms", copy_button)
    print(f"{checks.passed} passed, {checks.failed} failed")
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
