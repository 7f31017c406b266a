// The setup window's page: a first run walks language, permissions, speech
// model, an optional test and a summary; a repair run shows only what went
// missing. The screens come from OnboardingPlan for the setup status, which
// is polled so that changes made elsewhere show up on their own. Every text
// from outside (model names, file names, error messages) is set as text,
// never parsed as markup.
(function () {
  "use strict";

  const Plan = window.OnboardingPlan;

  // ---- Texts ----

  const TEXTS = {
    en: {
      continue: "Continue",
      skip: "Skip for now",
      checkAgain: "Check again",
      revealApp: "Show Velquin in Finder",
      restartVelquin: "Restart Velquin",
      backToMenu: "Back to the menu bar",
      start: "Start using Velquin",
      download: "Download",
      downloading: "Downloading…",
      retry: "Try again",
      phasePermissions: "Permissions",
      phaseLanguage: "Language",
      languageTitle: "What language will you speak?",
      languageBody: "Choose a primary language and, if you want, a secondary one. We'll recommend a model for them and your computer. You can change this later in Settings.",
      languagePrimary: "Primary language",
      languageSecondary: "Secondary language (optional)",
      languageSecondaryNone: "None — primary only",
      languageMulti: "Several languages (automatic detection)",
      back: "Back",
      phaseModel: "Speech model",
      phaseDone: "Ready",
      altgrMac: "Right Option",
      ctrl: "Right Control",
      cmdMac: "Right Command",
      f8: "F8",
      modelTitle: "Download the speech model",
      modelKicker: "Recommended",
      modelInstalled: "Already installed",
      modelSkip: "Continue without a model",
      phaseTrial: "Optional test",
      trialTitle: "Try a real dictation",
      trialRecord: "Record a test",
      trialStop: "Stop and transcribe",
      trialSkip: "Skip test",
      trialMeterSilence: "Silence",
      trialMeterSound: "Sound",
      trialPasteButton: "Send paste test",
      doneAlmost: "Some pieces are still off",
      phaseCheck: "Check",
      doneTitle: "Velquin is in the menu bar",
      permissionsContinue: "Continue",
      repairDoneTitle: "Back to the menu bar",
      stepCount: "Step {n} of {total}",
      languageSecondaryHint: "A second language uses a multilingual model and automatic detection. It cannot match the primary.",
      permissionsTitle: "Allow Velquin to hear, listen for the key, and paste",
      permissionsBody: "macOS, Windows and Linux ask one dialog at a time. The recommended key is the Option or Alt to the right of the space bar, and dictation starts while you hold it. Both stay editable in Settings.",
      micTitle: "Allow the microphone",
      micBody: "Velquin needs the microphone to hear you and type what you say.",
      micAllow: "Allow microphone",
      micOpen: "Open Microphone settings",
      micGranted: "The microphone is allowed.",
      micDenied: "The microphone is still off. Turn Velquin on in system settings, then check again.",
      micSkipNote: "If you skip this, Velquin cannot hear you. You can allow the microphone later in system settings.",
      inputTitle: "Allow the dictation key",
      inputBody: "Velquin needs Input Monitoring so the dictation key works while another app is in front.",
      inputAllow: "Allow the dictation key",
      inputOpen: "Open Input Monitoring settings",
      inputGranted: "The dictation key is allowed.",
      inputDenied: "Velquin still cannot monitor the dictation key. In System Settings, turn Velquin off and on again under Input Monitoring. If the switch is already on, use Restart Velquin — the app must reopen after you change that permission.",
      inputSkipNote: "If you skip this, the key will not start dictation. You can still start it from the menu bar.",
      accessTitle: "Allow Velquin to paste",
      accessBody: "Velquin needs Accessibility to paste the text where your cursor is.",
      accessAllow: "Allow pasting",
      accessOpen: "Open Accessibility settings",
      accessGranted: "Pasting is allowed.",
      accessDenied: "Accessibility is still off. Turn Velquin on in System Settings, then check again. You may need to quit Velquin and open it again.",
      accessSkipNote: "If you skip this, Velquin copies the text and you paste it yourself with Ctrl+V.",
      checkingPermission: "Checking permission…",
      permissionStillOff: "The permission is not available to this running copy yet. If it is enabled in System Settings, restart Velquin and check again.",
      permissionChecked: "Permission confirmed. Continue with the next permission.",
      permissionTimeout: "Verification took too long. Try again or restart Velquin.",
      recheckHint: "After enabling access in System Settings, return here and select Check again.",
      addAppHint: "If Velquin is missing from the list, click + in System Settings and select this app. Use Show in Finder to find it.",
      modelBody: "{name} is the speech model Velquin recommends for {language}. The download is about {size} MB and stays on this computer. You need it to dictate.",
      modelReady: "{name} is already on this computer. Velquin will keep it.",
      modelSkipNote: "If you skip this, dictation stays off until you download a model in Settings.",
      modelFailed: "The download stopped.",
      modelVerify: "Checking that the model can be loaded…",
      trialBody: "This step is optional. Record uses the microphone and the speech model. The key test only checks that the shortcut arrives. Paste is separate.",
      trialMeterIdle: "Waiting for the test. The meter does not move by itself.",
      trialHotkeyWait: "Dictation key: press it now. Nothing has arrived yet.",
      trialHotkeySeen: "Dictation key: Velquin received it.",
      trialHotkeyDown: "Dictation key: it is not registered. Recording from this screen still tests the microphone.",
      trialPasteOn: "Paste: allowed. You can send a test phrase to the focused app.",
      trialPasteOff: "Paste: off. Transcription still works. Velquin copies the text for Ctrl+V.",
      trialNoModel: "There is no usable speech model yet, so this test cannot transcribe.",
      trialHeardEmpty: "The microphone captured audio, but the transcript was empty.",
      trialSilent: "The microphone did not capture sound.",
      doneModel: "The speech model is {name}.",
      doneKey: "The dictation key is {key}.",
      doneHold: "Hold to talk: keep {key} down while you speak, and release it to paste.",
      doneToggle: "Press to start and stop: press {key} once to start, then press it again to paste.",
      doneWhere: "The icon sits next to the clock. Settings are in that menu.",
      improveLabel: "Improve the sentence when the model mishears a repetition or a filler. Local only, off by default, and it does not change the live text.",
      doneGapIntro: "Still left for later:",
      doneGapMic: "The microphone is off, so Velquin cannot hear you.",
      doneGapInput: "The dictation key is off. Use the menu bar to start dictation.",
      doneGapListener: "The dictation key is not registered. Quit Velquin and open it again. Record / Stop in the menu still works.",
      doneGapAccess: "Pasting is off. Velquin will copy the text for you to paste.",
      doneGapModel: "No speech model yet. Dictation stays off until you download one in Settings.",
      repairDoneBody: "Velquin keeps running next to the clock.",
      repairDoneGaps: "What you skipped stays off until you allow it in system settings.",
    },
    pt: {
      continue: "Continuar",
      skip: "Pular por agora",
      checkAgain: "Verificar de novo",
      revealApp: "Mostrar Velquin no Finder",
      restartVelquin: "Reiniciar o Velquin",
      backToMenu: "Voltar para a barra de menus",
      start: "Começar a usar o Velquin",
      download: "Baixar",
      downloading: "Baixando…",
      retry: "Tentar de novo",
      phasePermissions: "Permissões",
      phaseLanguage: "Idioma",
      languageTitle: "Em qual idioma você vai ditar?",
      languageBody: "Escolha o idioma principal e, se quiser, um secundário. Vamos recomendar um modelo para eles e para este computador. Você pode mudar depois em Ajustes.",
      languagePrimary: "Idioma principal",
      languageSecondary: "Idioma secundário (opcional)",
      languageSecondaryNone: "Nenhum — só o principal",
      languageMulti: "Vários idiomas (detecção automática)",
      back: "Voltar",
      phaseModel: "Modelo de voz",
      phaseDone: "Pronto",
      altgrMac: "Option direita",
      ctrl: "Control direita",
      cmdMac: "Command direita",
      f8: "F8",
      modelTitle: "Baixar o modelo de voz",
      modelKicker: "Recomendado",
      modelInstalled: "Já instalado",
      modelSkip: "Continuar sem modelo",
      phaseTrial: "Teste opcional",
      trialTitle: "Experimente um ditado real",
      trialRecord: "Gravar teste",
      trialStop: "Parar e transcrever",
      trialSkip: "Pular teste",
      trialMeterSilence: "Silêncio",
      trialMeterSound: "Som",
      trialPasteButton: "Enviar teste de colar",
      doneAlmost: "Ainda falta alguma parte",
      phaseCheck: "Conferir",
      doneTitle: "O Velquin fica na barra de menus",
      permissionsContinue: "Continuar",
      repairDoneTitle: "Voltar para a barra de menus",
      stepCount: "Passo {n} de {total}",
      languageSecondaryHint: "Com um segundo idioma, o modelo é multilíngue e a detecção automática fica ligada. Não pode ser o mesmo que o principal.",
      permissionsTitle: "Permitir ouvir, a tecla de ditar e colar",
      permissionsBody: "O sistema pede cada permissão em um diálogo. A tecla recomendada é a Option ou Alt à direita da barra de espaço, e o ditado começa enquanto você a segura. As duas coisas continuam editáveis em Ajustes.",
      micTitle: "Permitir o microfone",
      micBody: "O Velquin precisa do microfone para ouvir você e escrever o que você fala.",
      micAllow: "Permitir microfone",
      micOpen: "Abrir ajustes do Microfone",
      micGranted: "O microfone está permitido.",
      micDenied: "O microfone ainda está desligado. Ative o Velquin nos ajustes do sistema e verifique de novo.",
      micSkipNote: "Se pular, o Velquin não escuta você. Dá para permitir o microfone depois, nos ajustes do sistema.",
      inputTitle: "Permitir a tecla de ditar",
      inputBody: "O Velquin precisa do Monitoramento de Entrada para a tecla de ditar funcionar com outro app na frente.",
      inputAllow: "Permitir a tecla de ditar",
      inputOpen: "Abrir Monitoramento de Entrada",
      inputGranted: "A tecla de ditar está permitida.",
      inputDenied: "O Velquin ainda não consegue monitorar a tecla de ditar. Nos Ajustes, desligue e ligue de novo o Velquin em Monitoramento de Entrada. Se o interruptor já estava ligado, use Reiniciar o Velquin — depois de mudar essa permissão o app precisa abrir de novo.",
      inputSkipNote: "Se pular, a tecla não inicia o ditado. Dá para iniciar pelo ícone na barra de menus.",
      accessTitle: "Permitir colar o texto",
      accessBody: "O Velquin precisa da Acessibilidade para colar o texto onde está o cursor.",
      accessAllow: "Permitir colar",
      accessOpen: "Abrir Acessibilidade",
      accessGranted: "Colar está permitido.",
      accessDenied: "A Acessibilidade ainda está desligada. Ative o Velquin nos Ajustes do Sistema e verifique de novo. Pode ser preciso fechar o Velquin e abrir de novo.",
      accessSkipNote: "Se pular, o Velquin copia o texto e você cola com Ctrl+V.",
      checkingPermission: "Verificando a permissão…",
      permissionStillOff: "Esta cópia em execução ainda não tem acesso. Se a permissão já estiver ativada nos Ajustes, reinicie o Velquin e verifique novamente.",
      permissionChecked: "Permissão confirmada. Continue com a próxima permissão.",
      permissionTimeout: "A verificação demorou demais. Tente novamente ou reinicie o Velquin.",
      recheckHint: "Depois de ativar o acesso nos Ajustes do Sistema, volte aqui e selecione Verificar de novo.",
      addAppHint: "Se o Velquin não aparecer na lista, clique em + nos Ajustes e selecione este aplicativo. Use Mostrar no Finder para encontrá-lo.",
      modelBody: "{name} é o modelo de voz que o Velquin recomenda para {language}. O download tem cerca de {size} MB e fica neste computador. Você precisa dele para ditar.",
      modelReady: "{name} já está neste computador. O Velquin mantém esse arquivo.",
      modelSkipNote: "Se pular, o ditado fica desligado até você baixar um modelo em Ajustes.",
      modelFailed: "O download parou.",
      modelVerify: "Verificando se o modelo abre…",
      trialBody: "Este passo é opcional. Gravar usa o microfone e o modelo de voz. O teste da tecla só verifica se o atalho chega. Colar é outra coisa.",
      trialMeterIdle: "Aguardando o teste. O medidor não se mexe sozinho.",
      trialHotkeyWait: "Tecla de ditar: aperte agora. Ainda não chegou nada.",
      trialHotkeySeen: "Tecla de ditar: o Velquin recebeu.",
      trialHotkeyDown: "Tecla de ditar: não está registrada. Gravar nesta tela ainda testa o microfone.",
      trialPasteOn: "Colar: permitido. Dá para enviar uma frase ao app em foco.",
      trialPasteOff: "Colar: desligado. A transcrição continua. O Velquin copia o texto para Ctrl+V.",
      trialNoModel: "Ainda não há modelo de voz utilizável, então este teste não transcreve.",
      trialHeardEmpty: "O microfone captou áudio, mas a transcrição veio vazia.",
      trialSilent: "O microfone não captou som.",
      doneModel: "O modelo de voz é {name}.",
      doneKey: "A tecla de ditar é {key}.",
      doneHold: "Segurar para falar: mantenha {key} pressionada enquanto fala e solte para colar.",
      doneToggle: "Apertar para ligar e desligar: aperte {key} uma vez para começar e de novo para colar.",
      doneWhere: "O ícone fica ao lado do relógio. Os ajustes estão nesse menu.",
      improveLabel: "Melhorar a frase quando o modelo repetir uma palavra ou ouvir uma hesitação. Só neste aparelho, desligado por padrão, e o texto ao vivo não muda.",
      doneGapIntro: "Ainda fica para depois:",
      doneGapMic: "O microfone está desligado, então o Velquin não escuta você.",
      doneGapInput: "A tecla de ditar está desligada. Use a barra de menus para iniciar.",
      doneGapListener: "A tecla de ditar não registrou. Saia do Velquin e abra de novo. Gravar / Parar no menu continua disponível.",
      doneGapAccess: "Colar está desligado. O Velquin copia o texto para você colar.",
      doneGapModel: "Ainda não há modelo de voz. O ditado fica desligado até o download em Ajustes.",
      repairDoneBody: "O Velquin continua ao lado do relógio.",
      repairDoneGaps: "O que você pulou continua desligado até permitir nos ajustes do sistema.",
    },
  };

  const LANGUAGE_NAMES = {
    en: { en: "English", pt: "Portuguese", es: "Spanish", fr: "French", de: "German", multi: "several languages" },
    pt: { en: "inglês", pt: "português", es: "espanhol", fr: "francês", de: "alemão", multi: "vários idiomas" },
  };

  // Title, body, allow button, open-settings button, granted, denied, skip note.
  const PERMISSION_KEYS = {
    microphone: ["micTitle", "micBody", "micAllow", "micOpen", "micGranted", "micDenied", "micSkipNote"],
    input_monitoring: ["inputTitle", "inputBody", "inputAllow", "inputOpen", "inputGranted", "inputDenied", "inputSkipNote"],
    accessibility: ["accessTitle", "accessBody", "accessAllow", "accessOpen", "accessGranted", "accessDenied", "accessSkipNote"],
  };

  const DICTATION_LANGUAGES = [
    ["pt", "Português"],
    ["en", "English"],
    ["es", "Español"],
    ["fr", "Français"],
    ["de", "Deutsch"],
  ];

  const KEY_NAMES = { AltGr: "altgrMac", ControlRight: "ctrl", MetaRight: "cmdMac", F8: "f8" };

  const POLL_MS = 2000;
  const CHECK_TIMEOUT_MS = 8000;
  const METER_SOUND_ABOVE = 8;
  const RESUME_KEY = "velquin-resume-permissions";
  const TINY_MODEL_ID = "whisper-tiny";
  const POLLED_STEPS = new Set(["permission", "permissions", "model", "trial", "done", "repair_done"]);
  const SEARCH_LABEL = "🔍 Procurar modelos já baixados no computador";
  const SEARCHING_LABEL = "⏳ Procurando modelos no computador...";

  // ---- Rules that depend only on their arguments ----

  function interfaceLanguage(code) {
    return String(code || "").toLowerCase().startsWith("pt") ? "pt" : "en";
  }

  function fillText(text, values) {
    return String(text).replace(/\{(\w+)\}/g, (_, name) =>
      values && values[name] !== undefined && values[name] !== null ? String(values[name]) : ""
    );
  }

  function isGranted(state) {
    return state === "granted" || state === "not_required";
  }

  // The name of the dictation key in the summary.
  function keyName(shortcut, texts) {
    const key = KEY_NAMES[shortcut];
    return key ? texts[key] : String(shortcut);
  }

  // The keys of the summary's "still left for later" lines, in order.
  function summaryGaps(permissions, skipped, listenerRunning, modelReady) {
    const gaps = [];
    const off = (id) => permissions.has(id) && !isGranted(permissions.get(id));
    if (off("microphone") || skipped.has("microphone")) gaps.push("doneGapMic");
    if (permissions.has("input_monitoring")) {
      if (off("input_monitoring") || skipped.has("input_monitoring")) gaps.push("doneGapInput");
      else if (!listenerRunning) gaps.push("doneGapListener");
    } else if (!listenerRunning) {
      gaps.push("doneGapListener");
    }
    if (off("accessibility") || skipped.has("accessibility")) gaps.push("doneGapAccess");
    if (!modelReady) gaps.push("doneGapModel");
    return gaps;
  }

  // What a disk search found, in the search's own (Portuguese) wording.
  function searchSummary(report, language) {
    const found = report && Array.isArray(report.discovered_models) ? report.discovered_models : [];
    const total = report && typeof report.total_found === "number" ? report.total_found : found.length;
    if (total <= 0) return "Nenhum modelo novo encontrado nas pastas verificadas.";
    const names = found.map((model) => String(model.filename));
    const joined = names.join(", ");
    if (language !== "en" && names.length > 0 && names.every((name) => name.includes(".en."))) {
      const languageName = LANGUAGE_NAMES.pt[language] || "português";
      return "Modelo encontrado: " + joined + '. Modelos com final ".en" são exclusivos para inglês. Para ' +
        languageName + ", baixe o modelo recomendado.";
    }
    return "Encontrado(s) " + total + " modelo(s) no computador: " + joined;
  }

  function meterPercent(levels) {
    if (!Array.isArray(levels)) return null;
    const values = levels.filter((v) => typeof v === "number" && Number.isFinite(v));
    if (values.length === 0) return null;
    return Math.min(100, Math.max(0, Math.round(Math.max(...values) * 100)));
  }

  function failureText(error) {
    return typeof error === "string" ? error : String(error);
  }

  // A failure's text, else its message, else `fallback`.
  function failureOr(error, fallback) {
    if (typeof error === "string" && error !== "") return error;
    if (error && typeof error.message === "string" && error.message !== "") return error.message;
    return fallback;
  }

  // ---- Page state ----

  const ui = interfaceLanguage(navigator.language);
  const texts = TEXTS[ui];
  const t = (key, values) => fillText(texts[key], values);

  const state = {
    language: "en",
    secondary: "",
    shortcut: "AltGr",
    mode: "push-to-talk",
    permissions: new Map(),
    skipped: new Set(),
    skippedModel: false,
    repair: false,
    model: null,
    modelReady: false,
    downloading: false,
    percent: 0,
    progressLabel: "",
    downloadError: "",
    models: [],
    listenerRunning: false,
    canPaste: false,
    capturing: false,
    captureReport: null,
    captureError: "",
    hotkeySeen: false,
    meter: 0,
    observing: false,
    trialArmed: false,
    permissionFeedback: "",
    note: null,
    polls: 0,
    rechecking: false,
    busy: false,
    searching: false,
    steps: [],
    index: 0,
    prompted: new Set(),
  };

  const $ = (id) => document.getElementById(id);
  const primary = $("primary");
  const secondary = $("secondary");
  const searchButton = $("search-button");
  let loaded = false;
  let primaryAction = null;
  let secondaryAction = null;

  const { native, invoke, listen } = window.VelquinPage;

  function currentStep() {
    return state.steps[state.index] || null;
  }

  function onStep(kind) {
    const step = currentStep();
    return step !== null && step.kind === kind;
  }

  function setStatus(text, confirm) {
    const line = $("status");
    line.textContent = text;
    line.classList.toggle("confirm", confirm === true);
  }

  // A reply or a failure stays on the status line through the redraws (the
  // poll redraws every 2 s) until the user acts, a newer text takes its
  // place, or `holds` says that what it reports is no longer so.
  function tell(text, confirm, holds) {
    state.note = { text: text, confirm: confirm === true, holds: holds || null };
    setStatus(text, confirm);
  }

  function showFailure(error) {
    tell(failureText(error), false);
  }

  function showNote() {
    if (state.note && state.note.holds && !state.note.holds()) state.note = null;
    if (state.note) setStatus(state.note.text, state.note.confirm);
  }

  // A download's failure is the newest thing the model step has to say.
  function failDownload(text) {
    state.downloadError = text;
    if (onStep("model")) state.note = null;
  }

  // ---- Status ----

  function catalogue() {
    const list = state.models.filter((model) => model && model.model_id !== TINY_MODEL_ID);
    if (list.length === 0 && state.model) return [state.model];
    return list;
  }

  function modelByFile(filename) {
    if (typeof filename !== "string" || filename === "") return null;
    return catalogue().find((model) => model.filename === filename) || null;
  }

  function recommendedOf(status) {
    return status.recommended && typeof status.recommended === "object" ? status.recommended : null;
  }

  function absorbPermissions(list) {
    if (!Array.isArray(list)) return;
    for (const entry of list) {
      if (entry && typeof entry.id === "string" && typeof entry.state === "string") {
        state.permissions.set(entry.id, entry.state);
      }
    }
  }

  function applyStatus(status) {
    const config = status.config && typeof status.config === "object" ? status.config : {};
    state.repair = status.repair === true;
    if (typeof config.language === "string" && config.language !== "") state.language = config.language;
    state.secondary = typeof config.secondary_language === "string" ? config.secondary_language : "";
    if (state.secondary === state.language || state.language === "multi") state.secondary = "";
    state.shortcut = config.shortcut || "AltGr";
    state.mode = config.mode || "push-to-talk";
    state.models = Array.isArray(status.models) ? status.models : [];
    state.listenerRunning = status.listener_running === true;
    state.canPaste = status.can_paste !== false;
    const active = modelByFile(status.active_model_filename);
    const recommended = recommendedOf(status);
    const first = catalogue()[0] || null;
    state.model = status.model_ready === true ? active || recommended || first : recommended || active || first;
    state.modelReady = status.model_ready === true;
    state.permissions = new Map();
    absorbPermissions(status.permissions);
    state.steps = Plan.planSteps(status);
    state.index = 0;
  }

  function absorbPoll(status) {
    state.listenerRunning = status.listener_running === true;
    state.canPaste = status.can_paste !== false;
    state.permissions = new Map();
    absorbPermissions(status.permissions);
    if (Array.isArray(status.models) && status.models.length > 0) state.models = status.models;
    const active = status.model_ready === true ? modelByFile(status.active_model_filename) : null;
    const recommended = recommendedOf(status);
    if (active) {
      state.model = active;
    } else if (recommended) {
      state.model = (state.model && modelByFile(state.model.filename)) || recommended;
    }
    state.modelReady =
      state.downloadError !== "" ? false : status.model_ready === true || (state.model !== null && state.model.is_downloaded === true);
  }

  function poll() {
    const idle = () => !(state.downloading || state.capturing || state.busy || state.rechecking);
    const polled = () => currentStep() !== null && POLLED_STEPS.has(currentStep().kind);
    if (!idle() || !polled()) return Promise.resolve(false);
    return invoke("get_setup_status").then(
      (status) => {
        // An action that started meanwhile owns the screen.
        if (!idle() || !polled()) return false;
        state.polls += 1;
        absorbPoll(status);
        draw();
        return true;
      },
      (error) => {
        if (!idle()) return false;
        const answered = state.polls;
        tell(failureText(error), false, () => state.polls === answered);
        return true;
      }
    );
  }

  function saveChoices() {
    return invoke("save_setup_progress", {
      language: state.language,
      secondaryLanguage: state.secondary || "",
      shortcut: state.shortcut,
      mode: state.mode,
    });
  }

  // ---- Drawing ----

  function textElement(tag, className, text) {
    const element = document.createElement(tag);
    if (className) element.className = className;
    element.textContent = text;
    return element;
  }

  function setHeader(phaseKey, title) {
    $("phase").textContent = t(phaseKey);
    $("title").textContent = title;
  }

  function setBody(text) {
    $("body").textContent = text;
  }

  function setPrimary(label, action) {
    primary.textContent = label;
    primaryAction = action;
  }

  function setSecondary(label, action) {
    secondary.textContent = label;
    secondary.hidden = false;
    secondaryAction = action;
  }

  function setSkip(label, note) {
    $("skip").textContent = label;
    $("skip").hidden = false;
    if (note) {
      $("skip-note").textContent = note;
      $("skip-note").hidden = false;
    }
  }

  function resetSheet() {
    $("choices").replaceChildren();
    $("choices").hidden = false;
    for (const id of ["test-card", "model-card", "download-panel", "gap-list", "improve-row"]) $(id).hidden = true;
    for (const id of ["secondary", "restart", "reveal", "skip", "skip-note"]) $(id).hidden = true;
    setStatus("", false);
    secondaryAction = null;
    primaryAction = null;
  }

  function draw() {
    const step = currentStep();
    const total = state.steps.length;
    $("progress-bar").style.width = total > 0 ? ((state.index + 1) / total) * 100 + "%" : "0%";
    $("step-count").textContent = total > 0 ? t("stepCount", { n: state.index + 1, total: total }) : "";
    resetSheet();
    secondary.disabled = state.rechecking;
    if (step) DRAW_STEP[step.kind](step);
    const permissionStep = step && (step.kind === "permission" || step.kind === "permissions");
    if (permissionStep && state.permissionFeedback !== "") {
      setStatus(state.permissionFeedback, state.permissionFeedback === t("permissionChecked"));
    }
    showNote();
    followKeyTest(step);
    primary.disabled = state.busy || (step !== null && step.kind === "model" && state.downloading);
    const back = $("back");
    back.textContent = t("back");
    back.hidden = state.index === 0 || state.repair || !step;
    back.disabled = state.busy || state.downloading || state.capturing;
  }

  function followKeyTest(step) {
    const observe = step !== null && step.kind === "trial";
    if (!observe) state.trialArmed = false;
    if (observe === state.observing) return;
    state.observing = observe;
    invoke("set_hotkey_observe", { on: observe }).catch(() => {});
  }

  // ---- Language step ----

  function choiceBlock(heading, hint, choices, selected, pick) {
    const block = document.createElement("div");
    block.className = "choice-block";
    block.appendChild(textElement("div", "choice-heading", heading));
    if (hint) block.appendChild(textElement("p", "choice-hint", hint));
    const list = document.createElement("div");
    list.className = "choice-list";
    for (const [code, title] of choices) {
      const button = document.createElement("button");
      button.type = "button";
      button.className = "choice";
      button.dataset.value = code;
      const chosen = code === selected;
      button.classList.toggle("selected", chosen);
      button.setAttribute("aria-pressed", chosen ? "true" : "false");
      button.appendChild(textElement("span", "choice-title", title));
      button.appendChild(textElement("span", "choice-detail", LANGUAGE_NAMES[ui][code] || ""));
      button.addEventListener("click", () => pick(code));
      list.appendChild(button);
    }
    block.appendChild(list);
    return block;
  }

  function drawLanguage() {
    setHeader("phaseLanguage", t("languageTitle"));
    setBody(t("languageBody"));
    const choices = $("choices");
    const primaryChoices = DICTATION_LANGUAGES.concat([["multi", t("languageMulti")]]);
    const primaryBlock = choiceBlock(t("languagePrimary"), "", primaryChoices, state.language, (code) => {
      state.language = code;
      if (code === "multi" || code === state.secondary) state.secondary = "";
      draw();
    });
    primaryBlock.id = "primary-languages";
    choices.appendChild(primaryBlock);
    if (state.language !== "multi") {
      const others = DICTATION_LANGUAGES.filter(([code]) => code !== state.language);
      const secondaryBlock = choiceBlock(t("languageSecondary"), t("languageSecondaryHint"),
        [["", t("languageSecondaryNone")]].concat(others), state.secondary, (code) => {
          state.secondary = code;
          draw();
        });
      secondaryBlock.id = "secondary-languages";
      choices.appendChild(secondaryBlock);
    } else {
      state.secondary = "";
    }
    setPrimary(t("continue"), continueLanguage);
  }

  function continueLanguage() {
    if (state.busy) return;
    state.busy = true;
    draw();
    saveChoices().then(
      (status) => {
        state.busy = false;
        if (status && typeof status === "object") {
          if (Array.isArray(status.models)) state.models = status.models;
          const active = status.model_ready === true ? modelByFile(status.active_model_filename) : null;
          state.model = active || recommendedOf(status);
          state.modelReady = status.model_ready === true && state.model !== null;
        }
        state.downloadError = "";
        advance();
      },
      (error) => {
        state.busy = false;
        draw();
        showFailure(error);
      }
    );
  }

  // ---- Permission steps ----

  function permissionTexts(id) {
    const keys = PERMISSION_KEYS[id];
    if (!keys) return { title: id, body: "", allow: id, open: id, granted: "", denied: "", skipNote: "" };
    const [title, body, allow, open, granted, denied, skipNote] = keys.map((key) => t(key));
    return { title, body, allow, open, granted, denied, skipNote };
  }

  // Shows the ways back from a refused permission; returns the body to show.
  function showRecovery(id, body) {
    setSecondary(t("checkAgain"), () => checkAgain(id));
    if (id === "input_monitoring") {
      $("restart").textContent = t("restartVelquin");
      $("restart").hidden = false;
    }
    if (id === "input_monitoring" || id === "accessibility") {
      $("reveal").textContent = t("revealApp");
      $("reveal").hidden = false;
      return body + " " + t("addAppHint");
    }
    return body;
  }

  function refused(id) {
    return state.permissions.get(id) === "denied" || state.prompted.has(id);
  }

  function drawPermissions(step) {
    setHeader("phasePermissions", t("permissionsTitle"));
    $("choices").hidden = true;
    const pending = Plan.pendingPermission(step.ids, state.permissions, state.skipped);
    if (pending === null) {
      setBody(t("permissionsBody"));
      setStatus(t("permissionsContinue"), true);
      setPrimary(t("continue"), advance);
      return;
    }
    const words = permissionTexts(pending);
    if (refused(pending)) {
      setBody(showRecovery(pending, words.body + " " + t("recheckHint")));
      setStatus(words.denied, false);
      setPrimary(words.open, () => openSettings(pending));
    } else {
      setBody(t("permissionsBody"));
      setStatus(words.title, true);
      setPrimary(words.allow, () => requestPermission(pending));
    }
    setSkip(t("skip"), words.skipNote);
  }

  function drawRepairPermission(step) {
    const words = permissionTexts(step.id);
    setHeader("phasePermissions", words.title);
    $("choices").hidden = true;
    if (isGranted(state.permissions.get(step.id))) {
      setBody(words.body);
      setStatus(words.granted, true);
      setPrimary(t("continue"), advance);
      return;
    }
    if (refused(step.id)) {
      setBody(showRecovery(step.id, words.body));
      setStatus(words.denied, false);
      setPrimary(words.open, () => openSettings(step.id));
    } else {
      setBody(words.body);
      setPrimary(words.allow, () => requestPermission(step.id));
    }
    setSkip(t("skip"), words.skipNote);
  }

  function requestPermission(id) {
    if (state.busy || state.prompted.has(id)) return;
    state.prompted.add(id);
    state.busy = true;
    draw();
    invoke("request_permission", { id: id }).then(
      (reply) => {
        if (reply && typeof reply.state === "string") state.permissions.set(id, reply.state);
        state.busy = false;
        draw();
      },
      (error) => {
        state.busy = false;
        draw();
        showFailure(error);
      }
    );
  }

  function openSettings(id) {
    invoke("open_permission_settings", { id: id }).catch(showFailure);
  }

  function pendingOf(step) {
    return step.kind === "permission" ? step.id : Plan.pendingPermission(step.ids, state.permissions, state.skipped);
  }

  // Races the native check against a limit of its own: the system may never
  // answer, and the button must come back.
  function checkWithinLimit() {
    let timer = null;
    const limit = new Promise((_, reject) => {
      timer = setTimeout(() => reject(t("permissionTimeout")), CHECK_TIMEOUT_MS);
    });
    return Promise.race([invoke("check_setup_permissions"), limit]).finally(() => clearTimeout(timer));
  }

  function checkAgain(id) {
    if (state.rechecking) return;
    state.rechecking = true;
    secondary.disabled = true;
    setStatus(t("checkingPermission"), true);
    checkWithinLimit().then(
      (list) => {
        state.rechecking = false;
        absorbPermissions(list);
        const granted = isGranted(state.permissions.get(id));
        state.permissionFeedback = granted ? t("permissionChecked") : t("permissionStillOff");
        const step = currentStep();
        const stepDone = step !== null && (step.kind === "permission" || pendingOf(step) === null);
        if (granted && stepDone) {
          state.permissionFeedback = "";
          advance();
        } else {
          draw();
        }
      },
      (error) => {
        state.rechecking = false;
        state.permissionFeedback = failureText(error);
        draw();
      }
    );
  }

  function restart() {
    saveChoices()
      .then(() => {
        localStorage.setItem(RESUME_KEY, "1");
        return invoke("relaunch_app");
      })
      .catch((error) => {
        // No restart is coming, so a later launch must not jump ahead.
        localStorage.removeItem(RESUME_KEY);
        showFailure(error);
      });
  }

  // ---- Model step ----

  function drawModel() {
    const model = state.model;
    setHeader("phaseModel", t("modelTitle"));
    $("choices").hidden = true;
    const name = model ? model.display_name : "";
    if (state.modelReady) {
      setBody(t("modelReady", { name: name }));
    } else {
      setBody(t("modelBody", {
        name: name,
        language: LANGUAGE_NAMES[ui][state.language] || LANGUAGE_NAMES[ui].multi,
        size: model ? model.approximate_size_mb : undefined,
      }));
    }
    $("model-card").hidden = false;
    $("model-kicker").textContent = state.modelReady ? t("modelInstalled") : t("modelKicker");
    $("model-name").textContent = name;
    const size = model ? model.approximate_size_mb : undefined;
    $("model-size").textContent = size !== undefined && size !== null ? size + " MB" : "";
    searchButton.hidden = state.modelReady || state.downloading;
    searchButton.disabled = state.searching;
    searchButton.textContent = state.searching ? SEARCHING_LABEL : SEARCH_LABEL;
    if (state.downloading) {
      showDownloadProgress();
    } else if (state.modelReady) {
      setPrimary(t("continue"), checkModel);
    } else if (state.downloadError !== "") {
      setStatus(state.downloadError, false);
      setPrimary(t("retry"), downloadModel);
      setSkip(t("modelSkip"), t("modelSkipNote"));
    } else {
      setPrimary(t("download"), downloadModel);
      setSkip(t("modelSkip"), t("modelSkipNote"));
    }
  }

  function showDownloadProgress() {
    $("download-panel").hidden = false;
    $("download-bar").style.width = state.percent + "%";
    $("download-label").textContent = state.progressLabel || t("downloading");
    primary.textContent = t("downloading");
    primaryAction = null;
  }

  function checkModel() {
    const model = state.model;
    if (state.busy || !model) return;
    state.busy = true;
    draw();
    setStatus(t("modelVerify"), true);
    saveChoices()
      .then(() => invoke("verify_speech_model", { filename: model.filename }))
      .then(
        () => {
          state.modelReady = true;
          state.skippedModel = false;
          state.busy = false;
          advance();
        },
        (error) => {
          state.busy = false;
          state.modelReady = false;
          failDownload(failureOr(error, t("modelFailed")));
          draw();
        }
      );
  }

  function downloadModel() {
    const model = state.model;
    if (state.downloading || state.busy || !model) return;
    saveChoices().then(
      () => {
        state.downloading = true;
        state.downloadError = "";
        state.percent = 0;
        state.progressLabel = "";
        draw();
        invoke("download_model", { url: model.download_url, filename: model.filename })
          .then(() => invoke("verify_speech_model", { filename: model.filename }))
          .then(
            () => {
              state.modelReady = true;
              state.skippedModel = false;
              state.downloading = false;
            },
            (error) => {
              state.downloading = false;
              failDownload(failureOr(error, t("modelFailed")));
            }
          )
          .then(draw);
      },
      (error) => {
        failDownload(failureText(error));
        draw();
      }
    );
  }

  function onDownloadProgress(progress) {
    if (!progress || typeof progress !== "object") return;
    if (!state.model || progress.filename !== state.model.filename) return;
    if (progress.status === "downloading") {
      state.downloading = true;
      state.percent = typeof progress.percent === "number" ? progress.percent : 0;
      state.progressLabel = [progress.downloaded_formatted, progress.total_formatted, progress.speed_formatted]
        .filter((part) => typeof part === "string" && part !== "")
        .join(" · ");
      if (onStep("model")) {
        showDownloadProgress();
        searchButton.hidden = true;
        primary.disabled = true;
      }
    } else if (progress.status === "completed") {
      state.modelReady = true;
      state.downloading = false;
      if (onStep("model")) draw();
    } else if (progress.status === "error") {
      state.downloading = false;
      failDownload(typeof progress.error_message === "string" && progress.error_message !== ""
        ? progress.error_message
        : t("modelFailed"));
      if (onStep("model")) draw();
    }
  }

  function searchDisk() {
    if (state.searching) return;
    state.searching = true;
    searchButton.disabled = true;
    searchButton.textContent = SEARCHING_LABEL;
    let report = null;
    invoke("scan_for_models", { customFolder: null })
      .then((reply) => {
        report = reply;
        return invoke("get_setup_status");
      })
      .then(
        (status) => {
          state.searching = false;
          // The search's answer takes the place of an earlier download's
          // failure: a model it found on the computer is ready to use.
          state.downloadError = "";
          absorbPoll(status);
          const ready = state.modelReady;
          tell(searchSummary(report, state.language), true, () => state.modelReady === ready);
          draw();
        },
        (error) => {
          state.searching = false;
          showFailure(error);
        }
      )
      .finally(() => {
        searchButton.disabled = false;
        searchButton.textContent = SEARCH_LABEL;
      });
  }

  // ---- Test step ----

  function resultLines() {
    const lines = [];
    if (state.hotkeySeen) lines.push(t("trialHotkeySeen"));
    else lines.push(state.listenerRunning ? t("trialHotkeyWait") : t("trialHotkeyDown"));
    lines.push(state.canPaste ? t("trialPasteOn") : t("trialPasteOff"));
    const report = state.captureReport;
    if (report && typeof report === "object") {
      if (typeof report.error === "string" && report.error !== "") lines.push(report.error);
      else if (typeof report.transcript === "string" && report.transcript.trim() !== "") lines.push(report.transcript);
      else lines.push(report.heard === true ? t("trialHeardEmpty") : t("trialSilent"));
    }
    if (state.captureError !== "") lines.push(state.captureError);
    return lines;
  }

  function showMeter() {
    $("meter-bar").style.width = state.meter + "%";
    const label = state.capturing
      ? state.meter > METER_SOUND_ABOVE ? t("trialMeterSound") : t("trialMeterSilence")
      : t("trialMeterIdle");
    $("meter-label").textContent = label;
  }

  function drawTrial() {
    if (!state.trialArmed) {
      state.trialArmed = true;
      state.hotkeySeen = false;
      state.captureReport = null;
      state.captureError = "";
    }
    setHeader("phaseTrial", t("trialTitle"));
    $("choices").hidden = true;
    setBody(state.modelReady ? t("trialBody") : t("trialBody") + " " + t("trialNoModel"));
    $("test-card").hidden = false;
    showMeter();
    $("test-results").replaceChildren(...resultLines().map((line) => textElement("li", "result-line", line)));
    setPrimary(state.capturing ? t("trialStop") : t("trialRecord"), recordOrStop);
    if (state.canPaste) setSecondary(t("trialPasteButton"), pasteProbe);
    setSkip(t("trialSkip"), "");
  }

  function recordOrStop() {
    if (state.busy) return;
    saveChoices().then(
      () => {
        state.busy = true;
        draw();
        let step;
        if (!state.capturing) {
          state.captureError = "";
          state.captureReport = null;
          state.meter = 0;
          step = invoke("start_capture_test").then(() => {
            state.capturing = true;
          });
        } else {
          step = invoke("finish_capture_test").then((report) => {
            state.captureReport = report;
            state.capturing = false;
            state.meter = 0;
          });
        }
        step
          .catch((error) => {
            state.capturing = false;
            state.captureError = failureOr(error, t("modelFailed"));
          })
          .then(() => {
            state.busy = false;
            draw();
          });
      },
      showFailure
    );
  }

  function pasteProbe() {
    if (!state.canPaste) {
      tell(t("trialPasteOff"), false, () => !state.canPaste);
      return;
    }
    invoke("paste_probe").then((reply) => tell(failureText(reply), true, () => state.canPaste), showFailure);
  }

  function skipTrial() {
    if (state.busy) return;
    const stopped = state.capturing
      ? invoke("finish_capture_test").catch((error) => {
        state.captureError = failureOr(error, t("modelFailed"));
      })
      : Promise.resolve();
    stopped.then(() => {
      state.capturing = false;
      advance();
    });
  }

  function onWaveformData(levels) {
    if (!state.capturing) return;
    const percent = meterPercent(levels);
    if (percent === null) return;
    state.meter = percent;
    if (onStep("trial")) showMeter();
  }

  function onHotkeyProbe() {
    state.hotkeySeen = true;
    if (onStep("trial")) draw();
  }

  // ---- Summaries ----

  function showGaps(introKey, gaps) {
    if (gaps.length === 0) return;
    $("gap-list").hidden = false;
    $("gap-intro").textContent = t(introKey);
    $("gap-lines").replaceChildren(...gaps.map((key) => textElement("li", "gap-line", t(key))));
  }

  function currentGaps() {
    return summaryGaps(state.permissions, state.skipped, state.listenerRunning, state.modelReady);
  }

  function drawDone() {
    const gaps = currentGaps();
    setHeader(gaps.length > 0 ? "phaseCheck" : "phaseDone", gaps.length > 0 ? t("doneAlmost") : t("doneTitle"));
    $("choices").hidden = true;
    const key = keyName(state.shortcut, texts);
    const parts = [];
    if (state.modelReady && state.model && state.model.display_name) {
      parts.push(t("doneModel", { name: state.model.display_name }));
    }
    parts.push(t("doneKey", { key: key }));
    parts.push(state.mode === "toggle" ? t("doneToggle", { key: key }) : t("doneHold", { key: key }));
    parts.push(t("doneWhere"));
    setBody(parts.join(" "));
    $("improve-row").hidden = false;
    $("improve-label").textContent = t("improveLabel");
    showGaps("doneGapIntro", gaps);
    setPrimary(t("start"), finishSetup);
  }

  function drawRepairDone() {
    setHeader("phasePermissions", t("repairDoneTitle"));
    $("choices").hidden = true;
    setBody(t("repairDoneBody"));
    showGaps("repairDoneGaps", currentGaps());
    setPrimary(t("backToMenu"), finishRepair);
  }

  // The window is hidden by the native side on success; the page stays busy.
  function endWith(name, args) {
    if (state.busy) return;
    state.busy = true;
    primary.disabled = true;
    invoke(name, args).catch((error) => {
      state.busy = false;
      draw();
      showFailure(error);
    });
  }

  function finishSetup() {
    endWith("complete_onboarding", {
      finish: {
        language: state.language,
        secondary_language: state.secondary || "",
        shortcut: state.shortcut,
        mode: state.mode,
        skipped_permissions: Array.from(state.skipped),
        skipped_model: state.skippedModel,
        // The switch itself holds the choice: a redraw never sets it, since
        // one can run between a click's toggle and its change event.
        improve_phrasing: $("improve").checked,
      },
    });
  }

  function finishRepair() {
    endWith("finish_permission_repair", { skipped: Array.from(state.skipped) });
  }

  const DRAW_STEP = {
    language: drawLanguage,
    permissions: drawPermissions,
    permission: drawRepairPermission,
    model: drawModel,
    trial: drawTrial,
    done: drawDone,
    repair_done: drawRepairDone,
  };

  // ---- Moving ----

  function advance() {
    state.index = Math.min(state.index + 1, Math.max(state.steps.length - 1, 0));
    state.downloadError = "";
    state.permissionFeedback = "";
    state.note = null;
    draw();
  }

  function goBack() {
    if (state.busy || state.downloading || state.capturing || state.index === 0) return;
    state.index -= 1;
    state.downloadError = "";
    state.permissionFeedback = "";
    state.note = null;
    draw();
  }

  function skip() {
    const step = currentStep();
    if (!step || state.busy) return;
    if (step.kind === "trial") {
      skipTrial();
      return;
    }
    if (step.kind === "permissions") {
      const pending = Plan.pendingPermission(step.ids, state.permissions, state.skipped);
      if (pending !== null) state.skipped.add(pending);
      if (Plan.pendingPermission(step.ids, state.permissions, state.skipped) !== null) {
        draw();
        return;
      }
    } else if (step.kind === "permission") {
      state.skipped.add(step.id);
    } else if (step.kind === "model") {
      state.skippedModel = true;
    }
    advance();
  }

  // Whatever the user does next gets its own answer.
  document.addEventListener("click", (event) => {
    if (event.target instanceof Element && event.target.closest("button, input")) state.note = null;
  }, true);
  primary.addEventListener("click", () => {
    if (primaryAction) primaryAction();
  });
  secondary.addEventListener("click", () => {
    if (secondaryAction) secondaryAction();
  });
  $("back").addEventListener("click", goBack);
  $("skip").addEventListener("click", skip);
  $("restart").addEventListener("click", restart);
  $("reveal").addEventListener("click", () => invoke("reveal_app_in_finder").catch(showFailure));
  searchButton.addEventListener("click", searchDisk);

  document.addEventListener("keydown", (event) => {
    if (!(event.metaKey || event.ctrlKey) || typeof event.key !== "string") return;
    const key = event.key.toLowerCase();
    if (key === "q") {
      event.preventDefault();
      invoke("quit_app").catch(() => {});
    } else if (key === "w") {
      event.preventDefault();
      invoke("hide_window").catch(() => {});
    }
  });

  // ---- Load ----

  document.documentElement.lang = ui === "pt" ? "pt-BR" : "en";
  document.title = "Velquin";

  // Reachable from page tests; the page itself goes through the listeners.
  window.VelquinOnboarding = Object.freeze({
    interfaceLanguage,
    fillText,
    text: (key, values) => t(key, values),
    keyName: (shortcut) => keyName(shortcut, texts),
    summaryGaps: (permissions, skipped, listenerRunning, modelReady) =>
      summaryGaps(new Map(Object.entries(permissions)), new Set(skipped), listenerRunning, modelReady),
    searchSummary,
    meterPercent,
    onDownloadProgress,
    onWaveformData,
    onHotkeyProbe,
    poll: () => poll(),
    loaded: () => loaded,
    steps: () => state.steps.map((step) => Object.assign({}, step)),
    stepKind: () => (currentStep() ? currentStep().kind : null),
  });

  if (!native) return;
  listen("hotkey-probe", onHotkeyProbe);
  listen("waveform-data", onWaveformData);
  listen("model-download-progress", onDownloadProgress);
  window.addEventListener("focus", poll);
  setInterval(poll, POLL_MS);

  invoke("get_setup_status")
    .then((status) => {
      applyStatus(status && typeof status === "object" ? status : {});
      const resume = localStorage.getItem(RESUME_KEY);
      if (resume !== null) {
        localStorage.removeItem(RESUME_KEY);
        if (resume === "1") {
          const at = state.steps.findIndex((step) => step.kind === "permissions" || step.kind === "permission");
          if (at >= 0) state.index = at;
        }
      }
      if (state.steps.length === 0) return invoke("finish_permission_repair", { skipped: [] });
      draw();
      return null;
    })
    .catch(showFailure)
    .finally(() => {
      loaded = true;
    });
})();
