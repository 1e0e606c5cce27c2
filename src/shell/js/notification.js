// Desktop notifications: window.__SOLVANE_SHELL__.notification. Whether a
// page may use them is the permission table's decision.
(function () {
  'use strict';
  const api = window.__SOLVANE_SHELL__;
  if (!api || !api.core || api.notification) return;
  const invoke = api.core.invoke;

  function options(value) {
    if (typeof value === 'string') return { title: value };
    const o = value && typeof value === 'object' ? value : {};
    const out = {};
    if (o.title !== undefined) out.title = String(o.title);
    if (o.body !== undefined) out.body = String(o.body);
    if (o.icon !== undefined) out.icon = String(o.icon);
    return out;
  }

  Object.defineProperty(api, 'notification', {
    value: Object.freeze({
      isPermissionGranted: function () { return invoke('plugin:notification|is_permission_granted', {}); },
      requestPermission: function () { return invoke('plugin:notification|request_permission', {}); },
      sendNotification: function (value) { return invoke('plugin:notification|notify', { options: options(value) }); },
    }),
    enumerable: true,
  });
})();
