// Runs before the page's body is parsed (a plain script that the build
// inlines at the end of index.html's head: nothing of the interface's code
// has loaded yet, and the first frame waits for no request of its own). The
// page carries the main window's home screen rendered at build time, in
// English at #root and in Chinese in a template; this picks what the first
// frame shows, from the language and theme that the interface last used, so
// that the first frame already has the right ones:
//   data-theme           the remembered theme preference (else "system")
//   data-first-frame     "en" or "zh": the frame shown; "none" in any window
//                        but the main interface, which shows no frame
//   data-first-frame-pending  set while #root holds a frame not to be shown
//                        (the index.html style hides #root meanwhile)
// The interface checks the stored values once it runs, as without this.
(function () {
  var root = document.documentElement;
  var hint = null;
  try {
    hint = JSON.parse(window.localStorage.getItem("varnox.firstFrame") || "null");
  } catch (error) {
    hint = null;
  }
  if (!hint || typeof hint !== "object") hint = {};
  if (hint.theme === "light" || hint.theme === "dark" || hint.theme === "system") root.setAttribute("data-theme", hint.theme);

  var tag = new URLSearchParams(window.location.search).get("windowTag");
  if (tag !== null && tag !== "main") {
    root.setAttribute("data-first-frame", "none");
    root.setAttribute("data-first-frame-pending", "");
    return;
  }
  var language = hint.language === "zh" ? "zh" : "en";
  root.setAttribute("data-first-frame", language);
  root.setAttribute("lang", language);
  if (language === "en") return;
  root.setAttribute("data-first-frame-pending", "");
  // Once the body is parsed, the Chinese frame takes the place of the English one.
  document.addEventListener("readystatechange", function swap() {
    if (document.readyState === "loading") return;
    document.removeEventListener("readystatechange", swap);
    var target = document.getElementById("root");
    var frame = document.getElementById("varnox-first-frame-zh");
    if (target && frame && frame.content) target.replaceChildren(frame.content.cloneNode(true));
    else if (target) root.setAttribute("data-first-frame", "none");
    if (root.getAttribute("data-first-frame") === "zh") root.removeAttribute("data-first-frame-pending");
  });
})();
