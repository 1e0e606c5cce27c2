// System-wide shortcuts: window.__SOLVANE_SHELL__.globalShortcut. The program
// registers its own shortcut natively; pages get the calls, and the
// permission table decides whether they go anywhere.
(function () {
  'use strict';
  const api = window.__SOLVANE_SHELL__;
  if (!api || !api.core || api.globalShortcut) return;
  const invoke = api.core.invoke;

  function list(shortcuts) {
    return Array.isArray(shortcuts) ? shortcuts.map(String) : [String(shortcuts)];
  }

  Object.defineProperty(api, 'globalShortcut', {
    value: Object.freeze({
      register: function (shortcuts) {
        return invoke('plugin:global-shortcut|register', { shortcuts: list(shortcuts) });
      },
      unregister: function (shortcuts) {
        return invoke('plugin:global-shortcut|unregister', { shortcuts: list(shortcuts) });
      },
      unregisterAll: function () { return invoke('plugin:global-shortcut|unregister_all', {}); },
      isRegistered: function (shortcut) {
        return invoke('plugin:global-shortcut|is_registered', { shortcut: String(shortcut) });
      },
    }),
    enumerable: true,
  });
})();
