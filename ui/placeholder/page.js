// The placeholder page: shows the engine state through the bridge.
  (function () {
    "use strict";
    var bridge = window.varnoxPlaceholder;
    var tag = new URLSearchParams(window.location.search).get("windowTag");
    if (tag === null) {
      console.warn("No windowTag found in URL, defaulting to main window");
      tag = "main";
    }
    document.getElementById("window-tag").textContent = tag;

    var current = null;
    function show() {
      // Fixed member order: "kind", "epoch", then the rest by name.
      var copy = { kind: current.kind, epoch: current.epoch };
      Object.keys(current).sort().forEach(function (k) { if (k !== "kind" && k !== "epoch") copy[k] = current[k]; });
      document.getElementById("engine-state").textContent = JSON.stringify(copy);
    }
    function adopt(s) {
      if (s && typeof s === "object" && typeof s.kind === "string" &&
          typeof s.epoch === "number" && (current === null || s.epoch > current.epoch)) {
        current = s;
        show();
      }
    }
    bridge.listen("engine-state", function (m) { adopt(m.payload); });
    bridge.invoke("get_engine_state").then(adopt, function (e) {
      document.getElementById("engine-error").textContent = String(e);
    });
  })();
