// Start-on-login: window.__SOLVANE_SHELL__.autostart.
(function () {
  'use strict';
  const api = window.__SOLVANE_SHELL__;
  if (!api || !api.core || api.autostart) return;
  const invoke = api.core.invoke;
  Object.defineProperty(api, 'autostart', {
    value: Object.freeze({
      enable: function () { return invoke('plugin:autostart|enable', {}); },
      disable: function () { return invoke('plugin:autostart|disable', {}); },
      isEnabled: function () { return invoke('plugin:autostart|is_enabled', {}); },
    }),
    enumerable: true,
  });
})();
