// The URL opener: window.__SOLVANE_SHELL__.opener.openUrl(url), and links
// meant for a new window (target "_blank", or a click with Ctrl or Shift)
// handed to the desktop's default handler instead of the web view.
(function () {
  'use strict';
  const api = window.__SOLVANE_SHELL__;
  if (!api || !api.core || api.opener) return;
  const invoke = api.core.invoke;
  const SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];

  function openUrl(url) {
    return invoke('plugin:opener|open_url', { url: String(url) });
  }
  Object.defineProperty(api, 'opener', { value: Object.freeze({ openUrl: openUrl }), enumerable: true });

  // Listening on window in the bubbling phase lets the page's own handlers
  // run first; a click they handled is left alone.
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return;
    const start = event.target;
    const link = start && typeof start.closest === 'function' ? start.closest('a[href]') : null;
    if (!link || typeof link.href !== 'string') return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(link.href, document.baseURI);
    } catch (e) {
      return;
    }
    if (SCHEMES.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    openUrl(url.href).catch(function (error) {
      console.error('[solvane-opener]', String(error));
    });
  });
})();
