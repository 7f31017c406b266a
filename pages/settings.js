// The settings page: reads the settings record once, keeps its own copy and
// sends the whole record back after every change; shows the featured speech
// model with its download, the rest of the catalogue, the disk scan, the
// microphone level and the update card. Every text from outside (model
// names, paths, error messages, config values) is set as text, never parsed
// as markup.
(function () {
  "use strict";

  // ---- Rules that depend only on their arguments ----

  // One replacement per line: "from => to", or "from = to"; "#" comments.
  function parseDictionary(text) {
    const entries = [];
    for (const rawLine of String(text).split(/\r\n|\r|\n/)) {
      const line = rawLine.trim();
      if (line === "" || line.startsWith("#")) continue;
      let separator = "=>";
      let at = line.indexOf(separator);
      if (at < 0) {
        separator = "=";
        at = line.indexOf(separator);
      }
      if (at < 0) continue;
      const from = line.slice(0, at).trim();
      const to = line.slice(at + separator.length).trim();
      if (from === "") continue;
      entries.push({ from: from, to: to });
    }
    return entries;
  }

  function formatDictionary(entries) {
    if (!Array.isArray(entries)) return "";
    return entries.map((entry) => entry.from + " => " + entry.to).join("\n");
  }

  const LEVEL_LOUD = { label: "Alto", color: "#EF4444" };
  const LEVEL_GOOD = { label: "Bom", color: "#10B981" };
  const LEVEL_SILENT = { label: "Silêncio", color: "#64748B" };

  // The meter's reading of one level array; null when there is nothing to show.
  function levelReading(levels) {
    if (!Array.isArray(levels) || levels.length === 0) return null;
    let largest = -Infinity;
    for (const value of levels) {
      const number = Number(value);
      if (Number.isFinite(number) && number > largest) largest = number;
    }
    if (largest === -Infinity) return null;
    const percent = Math.max(0, Math.min(100, Math.round(largest * 100)));
    const kind = percent > 75 ? LEVEL_LOUD : percent > 15 ? LEVEL_GOOD : LEVEL_SILENT;
    return { percent: percent, label: kind.label, color: kind.color };
  }

  // "es", "fr" and "de" share the Portuguese recommendations.
  function languagePrefix(code) {
    const text = String(code);
    if (text.startsWith("en")) return "en";
    if (text.startsWith("multi")) return "multi";
    return "pt";
  }

  function effectiveModelLanguage(primary, secondary, autoDetect) {
    return secondary !== "" || autoDetect ? "multi" : primary;
  }

  function servesLanguage(model, language) {
    return !(model.scope === "en" && languagePrefix(language) !== "en");
  }

  function automaticModel(catalogue, language) {
    if (catalogue.length === 0) return null;
    const prefix = languagePrefix(language);
    return (
      catalogue.find((m) => Array.isArray(m.recommended_for) && m.recommended_for.includes(prefix)) ||
      catalogue.find((m) => m.language_code === prefix && m.is_recommended === true) ||
      catalogue.find((m) => m.language_code === prefix) ||
      catalogue[0]
    );
  }

  function usablePreferred(catalogue, preferredId, language) {
    if (preferredId === "") return null;
    const model = catalogue.find((m) => m.model_id === preferredId);
    return model && servesLanguage(model, language) ? model : null;
  }

  function featuredModel(catalogue, preferredId, language) {
    return usablePreferred(catalogue, preferredId, language) || automaticModel(catalogue, language);
  }

  // ---- Page state ----

  const state = {
    language: "pt",
    secondary: "",
    mode: "push-to-talk",
    catalogue: [],
    downloading: null,
    saved: {},
    preferredModelId: "",
  };

  const $ = (id) => document.getElementById(id);
  const primaryChips = Array.from(document.querySelectorAll("#primary-chips .chip"));
  const secondaryChips = Array.from(document.querySelectorAll("#secondary-chips .chip"));
  const modeCards = Array.from(document.querySelectorAll("#mode-cards .mode-card"));
  const autoDetect = $("auto-detect");
  const shortcut = $("shortcut");
  const autoPaste = $("auto-paste");
  const showOverlay = $("show-overlay");
  const spokenPunctuation = $("spoken-punctuation");
  const improvePhrasing = $("improve-phrasing");
  const dictionary = $("dictionary");
  const downloadButton = $("download-button");
  const retryButton = $("retry-button");
  const scanButton = $("scan-button");
  const scanFeedback = $("scan-feedback");
  const checkUpdate = $("check-update");
  const installUpdate = $("install-update");
  const headerUpdate = $("header-update");
  const releaseNotes = $("release-notes");
  const updateStatus = $("update-status");

  const DICTIONARY_DELAY_MS = 400;
  const SCAN_FEEDBACK_MS = 8000;
  const SCAN_LABEL = "🔍 Varrer Disco por Modelos";
  const DEFAULT_DOWNLOAD_ERROR = "Falha de conexão com o servidor de modelos.";

  const { native, invoke, listen } = window.VelquinPage;

  // ---- The record sent back ----

  function currentRecord() {
    return Object.assign({}, state.saved, {
      language: state.language,
      secondary_language: state.secondary,
      mode: state.mode,
      shortcut: shortcut.value,
      auto_paste: autoPaste.checked,
      show_overlay: showOverlay.checked,
      auto_detect_language: autoDetect.checked,
      spoken_punctuation: spokenPunctuation.checked,
      improve_phrasing: improvePhrasing.checked,
      preferred_model_id: state.preferredModelId,
      word_replacements: parseDictionary(dictionary.value),
    });
  }

  let dictionaryTimer = null;
  let dictionaryChanged = false;

  function sendRecord() {
    if (dictionaryTimer !== null) {
      clearTimeout(dictionaryTimer);
      dictionaryTimer = null;
    }
    dictionaryChanged = false;
    const record = currentRecord();
    state.saved = record;
    // The page keeps its own state whatever the answer.
    invoke("update_config", { config: record }).catch(() => {});
  }

  // ---- Languages ----

  function markActive(elements, attribute, value) {
    for (const element of elements) element.classList.toggle("active", element.dataset[attribute] === value);
  }

  function applySecondaryRules() {
    const multi = state.language === "multi";
    if (multi || state.secondary === state.language) state.secondary = "";
    $("secondary-section").hidden = multi;
    for (const chip of secondaryChips) chip.disabled = chip.dataset.lang !== "" && chip.dataset.lang === state.language;
    markActive(secondaryChips, "lang", state.secondary);
    if (state.secondary !== "" || multi) {
      autoDetect.checked = true;
      autoDetect.disabled = true;
    } else {
      autoDetect.disabled = false;
    }
  }

  function modelLanguage() {
    return effectiveModelLanguage(state.language, state.secondary, autoDetect.checked);
  }

  // Only a catalogue that is known can tell that a choice no longer serves.
  function dropUnservedPreference() {
    if (state.catalogue.length === 0 || state.preferredModelId === "") return;
    if (!usablePreferred(state.catalogue, state.preferredModelId, modelLanguage())) state.preferredModelId = "";
  }

  function afterLanguageChange() {
    applySecondaryRules();
    dropUnservedPreference();
    refreshFeatured();
    sendRecord();
  }

  for (const chip of primaryChips) {
    chip.addEventListener("click", () => {
      state.language = chip.dataset.lang;
      markActive(primaryChips, "lang", state.language);
      if (state.language === "multi" || state.secondary === state.language) state.secondary = "";
      if (state.language === "multi") autoDetect.checked = true;
      afterLanguageChange();
    });
  }

  for (const chip of secondaryChips) {
    chip.addEventListener("click", () => {
      if (chip.disabled) return;
      state.secondary = chip.dataset.lang;
      afterLanguageChange();
    });
  }

  autoDetect.addEventListener("change", () => {
    dropUnservedPreference();
    refreshFeatured();
    sendRecord();
  });

  // ---- Featured model and catalogue ----

  function featured() {
    return featuredModel(state.catalogue, state.preferredModelId, modelLanguage());
  }

  function upside(model) {
    return model.advantages || model.description || "";
  }

  function sizeText(model) {
    return "~" + model.approximate_size_mb + " MB";
  }

  function setStatusChip(text, installed) {
    const chip = $("featured-status");
    chip.textContent = text;
    chip.classList.toggle("installed", installed);
  }

  const BOX_STATES = {
    idle: { id: "box-idle", chip: "Não Baixado" },
    active: { id: "box-active", chip: "Baixando..." },
    complete: { id: "box-complete", chip: "✓ Instalado" },
    error: { id: "box-error", chip: null },
  };

  function showBox(name) {
    for (const [key, box] of Object.entries(BOX_STATES)) $(box.id).hidden = key !== name;
    const chip = BOX_STATES[name].chip;
    if (chip !== null) setStatusChip(chip, name === "complete");
  }

  function showProgress(percent, bytes, speed, eta) {
    showBox("active");
    $("progress-percent").textContent = percent + "%";
    $("progress-bar").style.width = percent + "%";
    $("progress-bytes").textContent = bytes;
    $("progress-speed").textContent = speed;
    $("progress-eta").textContent = eta;
  }

  function showDownloadError(message) {
    $("download-error").textContent = message !== "" ? message : DEFAULT_DOWNLOAD_ERROR;
    showBox("error");
  }

  function catalogCard(model) {
    const card = document.createElement("button");
    card.type = "button";
    card.className = "model-card";
    card.title = "Usar este modelo";
    card.dataset.modelId = model.model_id;
    const parts = [
      ["model-name", model.display_name],
      ["model-upside", upside(model)],
      ["model-downside", model.disadvantages],
      ["model-meta", "Tamanho: " + sizeText(model) + " • " + model.speed_rating],
    ];
    for (const [className, text] of parts) {
      const line = document.createElement("span");
      line.className = className;
      line.textContent = text;
      card.appendChild(line);
    }
    card.addEventListener("click", () => chooseModel(model.model_id));
    return card;
  }

  function rebuildGrid() {
    const grid = $("catalog-grid");
    const shown = featured();
    grid.replaceChildren(...state.catalogue.filter((m) => m !== shown).map(catalogCard));
  }

  function refreshFeatured() {
    const model = featured();
    if (!model) return;
    const automatic = automaticModel(state.catalogue, modelLanguage());
    $("language-subtitle").textContent =
      model !== automatic
        ? "Você escolheu este modelo. Para esta língua e esta máquina, a recomendação é " + automatic.display_name + "."
        : model.speed_rating || "O Velquin escolhe o modelo pela língua e pela velocidade desta máquina.";
    $("featured-name").textContent = model.display_name;
    $("featured-description").textContent = [upside(model), model.disadvantages].filter((t) => t).join(" ");
    $("featured-tag").textContent = model.precision_tag || "";
    $("featured-size").textContent = sizeText(model);
    $("featured-ram").textContent = model.ram_usage;
    $("featured-speed").textContent = model.speed_rating;
    // A download of this model that the page started keeps its progress box.
    if (state.downloading !== model.filename) showBox(model.is_downloaded ? "complete" : "idle");
    rebuildGrid();
  }

  function chooseModel(modelId) {
    const automatic = automaticModel(state.catalogue, modelLanguage());
    state.preferredModelId = automatic && automatic.model_id === modelId ? "" : modelId;
    state.saved.preferred_model_id = state.preferredModelId;
    refreshFeatured();
    sendRecord();
  }

  function setCatalogue(list) {
    state.catalogue = Array.isArray(list) ? list : [];
    refreshFeatured();
  }

  // ---- Downloads ----

  function setDownloadButtonsEnabled(enabled) {
    downloadButton.disabled = !enabled;
    retryButton.disabled = !enabled;
  }

  function endDownload(filename) {
    if (state.downloading !== filename) return;
    state.downloading = null;
    setDownloadButtonsEnabled(true);
  }

  function markDownloaded(filename, downloaded) {
    for (const model of state.catalogue) {
      if (model.filename === filename) model.is_downloaded = downloaded;
    }
  }

  function isFeatured(filename) {
    const model = featured();
    return model !== null && model.filename === filename;
  }

  function errorText(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }

  function startDownload() {
    if (state.downloading !== null) return;
    const model = featured();
    if (!model) return;
    const filename = model.filename;
    state.downloading = filename;
    setDownloadButtonsEnabled(false);
    showProgress(0, "0 MB / " + sizeText(model), "Iniciando conexão...", "Calculando...");
    invoke("download_model", { url: model.download_url, filename: filename }).then(
      () => {
        markDownloaded(filename, true);
        endDownload(filename);
        if (isFeatured(filename)) {
          showBox("complete");
          rebuildGrid();
        }
      },
      (error) => {
        endDownload(filename);
        showDownloadError(errorText(error));
      }
    );
  }

  function onDownloadProgress(progress) {
    if (!progress || typeof progress !== "object") return;
    const filename = progress.filename;
    const entry = state.catalogue.find((m) => m.filename === filename);
    const concernsFeatured = !entry || entry === featured();
    if (progress.status === "downloading") {
      if (!concernsFeatured) return;
      showProgress(
        progress.percent,
        progress.downloaded_formatted + " / " + progress.total_formatted,
        "⚡ " + progress.speed_formatted,
        "⏱️ " + progress.eta_formatted
      );
    } else if (progress.status === "completed") {
      markDownloaded(filename, true);
      endDownload(filename);
      if (concernsFeatured) {
        showBox("complete");
        rebuildGrid();
      }
    } else if (progress.status === "error") {
      endDownload(filename);
      if (concernsFeatured) showDownloadError(typeof progress.error_message === "string" ? progress.error_message : "");
    }
  }

  function deleteFeatured() {
    const model = featured();
    if (!model) return;
    if (!window.confirm("Deseja excluir o arquivo do modelo " + model.display_name + " para liberar espaço em disco?")) return;
    const filename = model.filename;
    endDownload(filename);
    invoke("delete_model_file", { filename: filename }).then(
      () => {
        markDownloaded(filename, false);
        if (isFeatured(filename)) showBox("idle");
        rebuildGrid();
      },
      () => {}
    );
  }

  downloadButton.addEventListener("click", startDownload);
  retryButton.addEventListener("click", startDownload);
  $("delete-button").addEventListener("click", deleteFeatured);

  // ---- Disk scan ----

  let scanFeedbackTimer = null;

  function showScanFeedback(text) {
    if (scanFeedbackTimer !== null) {
      clearTimeout(scanFeedbackTimer);
      scanFeedbackTimer = null;
    }
    scanFeedback.textContent = text;
    scanFeedback.hidden = false;
  }

  function scanDisk() {
    scanButton.disabled = true;
    scanButton.textContent = "⏳ Varrendo disco...";
    showScanFeedback("Varrendo pastas do usuário e caches em busca de modelos...");
    let report = null;
    invoke("scan_for_models", { customFolder: null })
      .then((reply) => {
        report = reply;
        return invoke("get_model_catalog");
      })
      .then((list) => {
        setCatalogue(list);
        const found = report && typeof report.total_found === "number" ? report.total_found : 0;
        showScanFeedback("Varredura concluída: " + found + " modelo(s) compatível(is) encontrado(s).");
        scanFeedbackTimer = setTimeout(() => {
          scanFeedbackTimer = null;
          scanFeedback.hidden = true;
        }, SCAN_FEEDBACK_MS);
      })
      .catch((error) => showScanFeedback("Falha na varredura: " + errorText(error)))
      .finally(() => {
        scanButton.disabled = false;
        scanButton.textContent = SCAN_LABEL;
      });
  }

  scanButton.addEventListener("click", scanDisk);

  // ---- Shortcut, mode, switches, dictionary ----

  shortcut.addEventListener("change", sendRecord);

  for (const card of modeCards) {
    card.addEventListener("click", () => {
      state.mode = card.dataset.mode;
      markActive(modeCards, "mode", state.mode);
      sendRecord();
    });
  }

  for (const toggle of [autoPaste, showOverlay, spokenPunctuation, improvePhrasing]) {
    toggle.addEventListener("change", sendRecord);
  }

  dictionary.addEventListener("input", () => {
    dictionaryChanged = true;
    if (dictionaryTimer !== null) clearTimeout(dictionaryTimer);
    dictionaryTimer = setTimeout(() => {
      dictionaryTimer = null;
      sendRecord();
    }, DICTIONARY_DELAY_MS);
  });

  dictionary.addEventListener("blur", () => {
    if (dictionaryChanged) sendRecord();
  });

  // ---- Level meter ----

  function onWaveformData(levels) {
    const reading = levelReading(levels);
    if (!reading) return;
    $("level-bar").style.width = reading.percent + "%";
    const label = $("level-label");
    label.textContent = reading.label;
    label.style.color = reading.color;
  }

  // ---- Updates ----

  function applyUpdateStatus(status) {
    if (!status || typeof status !== "object") return;
    if (typeof status.current_version === "string" && status.current_version !== "") {
      $("version-badge").textContent = "v" + status.current_version;
    }
    updateStatus.textContent = typeof status.message === "string" ? status.message : "";
    const available = status.update_available === true;
    const latest = typeof status.latest_version === "string" ? status.latest_version : "";
    installUpdate.hidden = !available;
    installUpdate.textContent = "Atualizar para v" + latest;
    releaseNotes.hidden = !available;
    headerUpdate.hidden = !available;
    headerUpdate.textContent = latest !== "" ? "Atualizar v" + latest : "Atualizar";
  }

  function failureText(error, fallback) {
    return typeof error === "string" ? error : fallback;
  }

  checkUpdate.addEventListener("click", () => {
    checkUpdate.disabled = true;
    updateStatus.textContent = "Verificando…";
    invoke("check_for_update", { force: true })
      .then(applyUpdateStatus, (error) => {
        updateStatus.textContent = failureText(error, "Falha ao verificar atualizações.");
      })
      .finally(() => {
        checkUpdate.disabled = false;
      });
  });

  function startInstall() {
    installUpdate.disabled = true;
    headerUpdate.disabled = true;
    headerUpdate.textContent = "Baixando…";
    updateStatus.textContent = "Baixando atualização…";
    invoke("install_update")
      .then(applyUpdateStatus, (error) => {
        updateStatus.textContent = failureText(error, "Falha ao instalar a atualização.");
        headerUpdate.textContent = "Tentar de novo";
      })
      .finally(() => {
        installUpdate.disabled = false;
        headerUpdate.disabled = false;
      });
  }

  installUpdate.addEventListener("click", startInstall);
  headerUpdate.addEventListener("click", startInstall);
  releaseNotes.addEventListener("click", () => {
    invoke("open_release_page").catch(() => {});
  });

  const INSTALL_STAGES = { downloading: "Baixando…", restarting: "Reiniciando…" };

  function onUpdateStage(update) {
    if (!update || typeof update !== "object") return;
    if (typeof update.message === "string") updateStatus.textContent = update.message;
    const label = INSTALL_STAGES[update.state];
    if (label) {
      headerUpdate.hidden = false;
      headerUpdate.disabled = true;
      headerUpdate.textContent = label;
    }
  }

  // ---- Tabs, footer, keyboard ----

  const tabs = Array.from(document.querySelectorAll(".tab"));
  for (const tab of tabs) {
    tab.addEventListener("click", () => {
      for (const other of tabs) {
        const active = other === tab;
        other.classList.toggle("active", active);
        const pane = $(other.dataset.pane);
        pane.hidden = !active;
        pane.classList.toggle("active", active);
      }
    });
  }

  $("quit-button").addEventListener("click", () => invoke("quit_app").catch(() => {}));
  $("close-button").addEventListener("click", () => invoke("hide_window").catch(() => {}));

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

  function applyConfig(config) {
    const record = config && typeof config === "object" ? config : {};
    state.saved = record;
    state.preferredModelId = record.preferred_model_id || "";
    state.language = record.language || "pt";
    state.secondary = record.secondary_language || "";
    if (state.secondary === state.language || state.language === "multi") state.secondary = "";
    state.mode = record.mode || "push-to-talk";
    shortcut.value = record.shortcut || "AltGr";
    if (shortcut.value === "") shortcut.value = "AltGr";
    autoPaste.checked = record.auto_paste === true;
    showOverlay.checked = record.show_overlay === true;
    spokenPunctuation.checked = typeof record.spoken_punctuation === "boolean" ? record.spoken_punctuation : true;
    improvePhrasing.checked = record.improve_phrasing === true;
    dictionary.value = formatDictionary(record.word_replacements);
    const automaticDetection = state.language === "multi" || state.secondary !== "";
    autoDetect.checked =
      typeof record.auto_detect_language === "boolean"
        ? record.auto_detect_language || automaticDetection
        : automaticDetection;
    markActive(primaryChips, "lang", state.language);
    applySecondaryRules();
    markActive(modeCards, "mode", state.mode);
    refreshFeatured();
  }

  markActive(primaryChips, "lang", state.language);
  applySecondaryRules();
  markActive(modeCards, "mode", state.mode);

  // Reachable from page tests; the page itself goes through the listeners.
  window.VelquinSettings = Object.freeze({
    parseDictionary,
    formatDictionary,
    levelReading,
    languagePrefix,
    effectiveModelLanguage,
    servesLanguage,
    automaticModel,
    featuredModel,
    currentRecord,
    onDownloadProgress,
    onWaveformData,
    onUpdateCheck: applyUpdateStatus,
    onUpdateStatus: onUpdateStage,
  });

  if (!native) return;
  listen("model-download-progress", onDownloadProgress);
  listen("waveform-data", onWaveformData);
  invoke("get_config").then(applyConfig, () => {});
  invoke("get_inference_backend").then(
    (backend) => {
      $("backend-badge").textContent = "Aceleração " + backend;
    },
    () => {}
  );
  invoke("get_model_catalog").then(setCatalogue, () => {});
  invoke("get_app_version").then(
    (version) => {
      $("version-badge").textContent = "v" + version;
    },
    () => {}
  );
  invoke("check_for_update", { force: false }).then(applyUpdateStatus, (error) => {
    updateStatus.textContent = failureText(error, "Não foi possível verificar atualizações agora.");
  });
  listen("update-check", applyUpdateStatus);
  listen("update-status", onUpdateStage);
})();
