// The opener's page-side link handling, injected into the top frame of the application's page.
#pragma once

namespace qh::shell {

// Opener link handling injected into the application's page: a primary-button click without
// Alt or Meta on a link that opens a new window (target "_blank", Ctrl or Shift) to an http,
// https, mailto or tel URL goes to the desktop's handler instead of the web view. The URL is
// JSON-encoded by JSON.stringify, never spliced into source.
inline constexpr const char* kOpenerLinkHandler = R"JS((function () {
  if (window.top !== window) return;
  document.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    var a = e.target && e.target.closest ? e.target.closest("a[href]") : null;
    if (!a) return;
    if (!(a.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(a.href, window.location.href); } catch (_) { return; }
    if (!/^(https?|mailto|tel):$/.test(url.protocol)) return;
    e.preventDefault();
    window.webkit.messageHandlers.qhIpc.postMessage(
      JSON.stringify({ call: 0, cmd: "plugin:opener|open_url", args: { url: url.href } }));
  });
})();)JS";

}  // namespace qh::shell
