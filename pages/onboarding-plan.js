// Which screens the setup window shows for one setup status: a first run
// always walks the five steps, a repair run only what is missing. Pure
// functions, no native calls, so the same rules can be run outside the page.
(function (root) {
  "use strict";

  function isGranted(state) {
    return state === "granted" || state === "not_required";
  }

  function requiredPermissions(status) {
    const list = status && Array.isArray(status.permissions) ? status.permissions : [];
    return list.filter((entry) => entry && entry.required === true && entry.state !== "not_required");
  }

  function skippedSet(status) {
    const config = status && status.config && typeof status.config === "object" ? status.config : {};
    return new Set(Array.isArray(config.skipped_permissions) ? config.skipped_permissions : []);
  }

  function planSteps(status) {
    const required = requiredPermissions(status);
    if (!status || status.onboarding_complete !== true) {
      return [
        { kind: "language" },
        { kind: "permissions", ids: required.map((entry) => entry.id) },
        { kind: "model" },
        { kind: "trial" },
        { kind: "done" },
      ];
    }
    const skipped = skippedSet(status);
    const config = status.config && typeof status.config === "object" ? status.config : {};
    const steps = required
      .filter((entry) => !skipped.has(entry.id) && entry.state !== "granted")
      .map((entry) => ({ kind: "permission", id: entry.id }));
    if (status.model_ready !== true && config.skipped_model !== true) steps.push({ kind: "model" });
    if (steps.length > 0) steps.push({ kind: "repair_done" });
    return steps;
  }

  function shouldDownloadModel(modelReady) {
    return !modelReady;
  }

  // The states may come as a Map or as a plain object, the skipped ids as a
  // Set or a list.
  function stateOf(states, id) {
    if (states instanceof Map) return states.get(id);
    return states && Object.prototype.hasOwnProperty.call(states, id) ? states[id] : undefined;
  }

  // The first id still to be granted; an id the map does not know yet counts.
  function pendingPermission(ids, states, skipped) {
    const passed = new Set(skipped || []);
    for (const id of ids || []) {
      if (!passed.has(id) && !isGranted(stateOf(states, id))) return id;
    }
    return null;
  }

  const OnboardingPlan = Object.freeze({ planSteps, shouldDownloadModel, pendingPermission });
  root.OnboardingPlan = OnboardingPlan;
  if (typeof module === "object" && module && module.exports) module.exports = OnboardingPlan;
})(typeof window !== "undefined" ? window : globalThis);
