// The capsule page: listens to the dictation's state, the microphone levels
// and the live preview. Every text from outside is set as text, never parsed
// as markup.
(function () {
  "use strict";

  const STATES = {
    recording: {
      label: "Gravando",
      hint: "Fale — a prévia aparece abaixo",
      caption: "Prévia (ainda não final)",
      placeholder: "Ouvindo sua voz...",
    },
    transcribing: {
      label: "Transcrevendo",
      hint: "Processando o áudio…",
      caption: "Texto em preparação",
      placeholder: "Transcrevendo…",
    },
    success: { label: "Pronto", hint: "Leia o texto abaixo", caption: "Texto transcrito", placeholder: "" },
    error: { label: "Atenção", hint: "Algo impediu o ditado", caption: "Mensagem", placeholder: "" },
    idle: { label: "Atenção", hint: "Veja a mensagem abaixo", caption: "Mensagem", placeholder: "" },
  };

  const PLACEHOLDER_TEXTS = ["Ouvindo sua voz...", "Listening…", "Transcrevendo...", "Transcrevendo…"];
  const DEFAULT_PLACEHOLDER = "Ouvindo sua voz...";

  const GREEN = "#30d158";
  const BLUE = "#64d2ff";
  const ORANGE = "#ff9f0a";

  const OUTCOMES = {
    pasted: { line: "Inserido no app onde o cursor está", color: GREEN, badge: "Inserido", badgeClass: "green" },
    inserted: { line: "Inserido no app onde o cursor está", color: GREEN, badge: "Inserido", badgeClass: "green" },
    copied: {
      line: "Copiado para a área de transferência — cole com Ctrl+V",
      color: BLUE,
      badge: "Copiado",
      badgeClass: "blue",
    },
    error: { line: "Não foi possível inserir o texto", color: ORANGE, badge: null },
    // The setup page's capture test heard the user; it never pastes.
    test: { line: "Teste de captura — nada foi colado", color: GREEN, badge: null },
  };

  const SUCCESS_HOLD_MS = 4800;
  const ERROR_HOLD_MS = 4200;
  const COPY_FEEDBACK_MS = 1600;
  const BAR_COUNT = 9;

  const pill = document.getElementById("pill");
  const dot = document.getElementById("dot");
  const spinner = document.getElementById("spinner");
  const bars = Array.from(document.querySelectorAll("#wave .bar"));
  const label = document.getElementById("label");
  const hint = document.getElementById("hint");
  const badge = document.getElementById("badge");
  const badgeLabel = document.getElementById("badge-label");
  const caption = document.getElementById("caption");
  const copyButton = document.getElementById("copy");
  const cardText = document.getElementById("text");
  const delivery = document.getElementById("delivery");

  let latestTranscript = "";
  let holdDeadline = 0;
  let shownState = null;
  let copyTimer = null;

  function now() {
    return Date.now();
  }

  function isBlank(value) {
    return typeof value !== "string" || value.trim() === "";
  }

  function resetWaveform() {
    for (const bar of bars) bar.style.height = "4px";
  }

  function setWaveform(levels) {
    if (!Array.isArray(levels) || levels.length === 0) return;
    for (let i = 0; i < BAR_COUNT && i < bars.length; i++) {
      let value = Number(levels[i % levels.length]);
      if (!Number.isFinite(value) || value === 0) value = 0.06;
      const height = Math.max(4, Math.min(24, Math.round(value * 24)));
      bars[i].style.height = height + "px";
    }
  }

  function setCardText(text, placeholder) {
    cardText.textContent = text;
    cardText.classList.toggle("placeholder", placeholder);
  }

  function hideOutcome() {
    delivery.hidden = true;
    delivery.textContent = "";
    badge.hidden = true;
    badge.className = "badge";
    copyButton.hidden = true;
  }

  function showDeliveryLine(text, color) {
    delivery.textContent = text;
    delivery.style.color = color;
    delivery.hidden = false;
  }

  function showState(state, text, deliveryValue) {
    const given = typeof text === "string";
    let shown = state;
    if (state === "idle" && given && text !== "") shown = "error";
    if (!Object.prototype.hasOwnProperty.call(STATES, shown)) shown = "idle";
    const texts = STATES[shown];
    shownState = shown;

    pill.className = "pill state-" + shown;
    dot.className = "dot " + shown;
    spinner.hidden = shown !== "transcribing";
    label.textContent = texts.label;
    hint.textContent = texts.hint;
    caption.textContent = texts.caption;

    if (given) {
      const live = shown === "recording" || shown === "transcribing";
      let placeholder = live && (isBlank(text) || PLACEHOLDER_TEXTS.includes(text));
      let cardValue = text;
      if (cardValue === "") {
        cardValue = texts.placeholder;
        placeholder = true;
      }
      if (cardValue.trim() === "") {
        setCardText(DEFAULT_PLACEHOLDER, true);
        latestTranscript = "";
      } else {
        setCardText(cardValue, placeholder);
        latestTranscript = placeholder ? "" : cardValue.trim();
      }
    }

    if (shown === "recording") {
      hideOutcome();
      return;
    }
    resetWaveform();
    if (shown === "transcribing") {
      hideOutcome();
      return;
    }
    if (shown === "success") {
      const value = typeof deliveryValue === "string" && deliveryValue !== "" ? deliveryValue : "pasted";
      const outcome = OUTCOMES[value];
      if (outcome) {
        showDeliveryLine(outcome.line, outcome.color);
      } else {
        showDeliveryLine(value, GREEN);
      }
      if (outcome && outcome.badge) {
        badgeLabel.textContent = outcome.badge;
        badge.className = "badge " + outcome.badgeClass;
        badge.hidden = false;
      } else {
        badge.hidden = true;
      }
      copyButton.hidden = latestTranscript === "";
      holdDeadline = now() + SUCCESS_HOLD_MS;
      return;
    }
    if (given && text !== "") {
      showDeliveryLine(text, ORANGE);
    } else {
      delivery.hidden = true;
      delivery.textContent = "";
    }
    badge.hidden = true;
    copyButton.hidden = true;
    holdDeadline = now() + ERROR_HOLD_MS;
  }

  function onOverlayState(payload) {
    const data = payload && typeof payload === "object" ? payload : {};
    const state = typeof data.state === "string" ? data.state : "idle";
    const text = typeof data.text === "string" ? data.text : undefined;
    if (state === "idle" && isBlank(text) && now() < holdDeadline) return;
    showState(state, text, data.delivery);
  }

  function onChunk(payload) {
    const text = payload && typeof payload.text === "string" ? payload.text : "";
    if (text === "") return;
    // The native side drops a preview whose dictation has ended, so a chunk
    // over a result belongs to the next dictation, recording while the last
    // one is still being transcribed.
    if (shownState !== "recording") {
      showState("recording", text);
      return;
    }
    hint.textContent = "Prévia do reconhecimento";
    caption.textContent = "Prévia (ainda não final)";
    setCardText(text, false);
    latestTranscript = text.trim();
  }

  function copyFeedback(text, copied) {
    copyButton.textContent = text;
    copyButton.classList.toggle("copied", copied);
    if (copyTimer !== null) clearTimeout(copyTimer);
    copyTimer = setTimeout(() => {
      copyTimer = null;
      copyButton.textContent = "Copiar";
      copyButton.classList.remove("copied");
    }, COPY_FEEDBACK_MS);
  }

  copyButton.addEventListener("click", (event) => {
    event.stopPropagation();
    if (latestTranscript === "") return;
    let written;
    try {
      written = Promise.resolve(navigator.clipboard.writeText(latestTranscript));
    } catch (error) {
      written = Promise.reject(error);
    }
    written.then(() => copyFeedback("Copiado", true), () => copyFeedback("Falhou", false));
  });

  const { listen } = window.VelquinPage;
  listen("overlay-state", onOverlayState);
  listen("waveform-data", setWaveform);
  listen("transcription-chunk", onChunk);
})();
