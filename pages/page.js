// The page interface every window's page uses: a command called by name,
// answered by a promise, and an event listened to by name. Outside the app
// (no interface placed in the page) calls are refused and nothing is heard.
(function () {
  "use strict";

  const bridge = window.__VELQUIN__;
  const native = Boolean(bridge) && typeof bridge.invoke === "function";

  function invoke(name, args) {
    if (!native) return Promise.reject("");
    return bridge.invoke(name, args || {});
  }

  function listen(event, handler) {
    if (bridge && typeof bridge.listen === "function") return bridge.listen(event, handler);
    return () => {};
  }

  window.VelquinPage = Object.freeze({ native, invoke, listen });
})();
