// Minimal bridge for builds without the real interface (VARNOX_BUILD_UI=OFF).
// It follows the same protocol as ui/src/platform/core.ts: calls go through
// the "varnox" script message handler and answer {"ok": v} or {"err": text};
// events arrive through window.__VARNOX__.dispatchEvent(name, payload) or
// dispatchEventJson(name, payloadJson).
(function () {
  "use strict";
  var listeners = {};
  var nextId = 1;

  function errorText(e) {
    if (typeof e === "string") return e;
    if (e && typeof e.message === "string") return e.message;
    return String(e);
  }

  function invoke(cmd, args) {
    var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.varnox;
    if (!h) return Promise.reject("the native bridge is not available (command `" + cmd + "`)");
    // Wall-clock time (ms) of the page's first call, for start-up measurements.
    if (window.__VARNOX__ && window.__VARNOX__.firstCallAt === undefined) window.__VARNOX__.firstCallAt = Date.now();
    var sent;
    try {
      sent = Promise.resolve(h.postMessage({ cmd: cmd, args: JSON.parse(JSON.stringify(args || {})) }));
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return sent.then(function (reply) {
      if (typeof reply === "string") {
        try { reply = JSON.parse(reply); } catch (e) { throw "invalid reply to `" + cmd + "`: not JSON"; }
      }
      if (reply && typeof reply === "object" && !Array.isArray(reply)) {
        if ("err" in reply) throw typeof reply.err === "string" ? reply.err : JSON.stringify(reply.err);
        if ("ok" in reply) return reply.ok === undefined ? null : reply.ok;
      }
      throw "invalid reply to `" + cmd + "`: expected {\"ok\": ...} or {\"err\": ...}";
    }, function (e) { throw errorText(e); });
  }

  function deliver(name, payload) {
    var handlers = listeners[name];
    if (!handlers) return;
    var message = { event: name, payload: payload === undefined ? null : payload };
    Object.keys(handlers).map(function (k) { return handlers[k]; }).forEach(function (fn) {
      try { fn(message); } catch (e) { console.error('[event] listener of "' + name + '" failed:', e); }
    });
  }

  function listen(name, handler) {
    var id = nextId++;
    (listeners[name] = listeners[name] || {})[id] = handler;
    return Promise.resolve(function () {
      if (listeners[name]) delete listeners[name][id];
    });
  }

  function emit(name, payload) {
    return invoke("plugin:event|emit", { event: name, payload: payload === undefined ? null : payload }).then(function () {});
  }

  var g = window.__VARNOX__ || {};
  g.dispatchEvent = function (name, payload) { deliver(String(name), payload); };
  g.dispatchEventJson = function (name, json) {
    var payload = null;
    if (typeof json === "string" && json !== "") {
      try { payload = JSON.parse(json); } catch (e) { console.error("[event] dropped " + name + ": payload is not JSON"); return; }
    }
    deliver(String(name), payload);
  };
  window.__VARNOX__ = g;
  window.varnoxPlaceholder = {
    invoke: invoke,
    listen: listen,
    emit: emit,
    getConfig: function () { return window.__VARNOX__ && window.__VARNOX__.config; }
  };
})();
