// Completes a device registration from the backend's own page. It runs at the
// start of every document of the main frame, and acts only on the two backend
// origins: there it claims the material of the browser round-trip from the
// native side, registers the device with the page's cookies, and hands only
// the device token back to the native side.
(function () {
  'use strict';

  var PREFIX = '[solvane-register]';
  var DEFAULT_BACKEND_ORIGIN = '@DEFAULT_BACKEND_ORIGIN@';
  var DEV_BACKEND_ORIGIN = '@DEV_BACKEND_ORIGIN@';
  var REGISTER_PATH = '/api/quarro/client/register';
  var STANDALONE_PATH = '/quarro/standalone?focus=decisions';

  var nativeNonce = null;

  function log(msg) {
    try {
      console.log(PREFIX, msg);
    } catch (e) {
      // A page that replaced the console must not stop the handshake.
    }
  }

  function paintFailure(text) {
    var parent = document.body || document.documentElement;
    if (!parent) return;
    var box = document.createElement('div');
    box.style.cssText =
      'position:fixed;left:16px;right:16px;bottom:16px;z-index:2147483647;padding:14px 16px;' +
      'border:1px solid #ff6b6b;background:#1f1113;color:#ffe8e8;' +
      'font:14px/1.4 system-ui,-apple-system,Segoe UI,sans-serif;border-radius:10px;' +
      'box-shadow:0 12px 40px rgba(0,0,0,.35)';
    // Plain text: the message may come from the backend.
    box.textContent = text;
    parent.appendChild(box);
  }

  function showFailure(msg) {
    log(msg);
    try {
      var text = 'MORVEK Solvane sign-in did not complete: ' + msg;
      if (document.readyState === 'loading') {
        document.addEventListener(
          'DOMContentLoaded',
          function () {
            try {
              paintFailure(text);
            } catch (e) {
              // Nothing more can be shown.
            }
          },
          { once: true });
      } else {
        paintFailure(text);
      }
    } catch (e) {
      // Nothing more can be shown.
    }
  }

  function isBackendOrigin() {
    var origin = window.location.origin;
    return origin === DEFAULT_BACKEND_ORIGIN || origin === DEV_BACKEND_ORIGIN;
  }

  function bridge() {
    var shell = window.__SOLVANE_SHELL__;
    var core = shell && shell.core;
    return core && typeof core.invoke === 'function' ? core : null;
  }

  function invoke(cmd, args) {
    var core = bridge();
    if (!core) return Promise.reject('native bridge is unavailable on ' + window.location.origin);
    return core.invoke(cmd, args);
  }

  function textOf(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function readReply(response) {
    return response.text().then(function (body) {
      try {
        var parsed = JSON.parse(body);
        return parsed && typeof parsed === 'object' ? parsed : {};
      } catch (e) {
        return {};
      }
    });
  }

  function register(pending) {
    return fetch(REGISTER_PATH, {
      method: 'POST',
      credentials: 'include',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({
        code: pending.code,
        code_verifier: pending.verifier,
        device: pending.device,
        platform: pending.platform,
      }),
    }).then(readReply);
  }

  function run() {
    if (!isBackendOrigin()) return;
    if (!bridge()) {
      showFailure('native bridge is unavailable on ' + window.location.origin);
      return;
    }
    nativeNonce = null;
    log('checking pending auth on ' + window.location.href);

    Promise.resolve()
      .then(function () {
        return invoke('solvane_take_pending_auth');
      })
      .then(function (pending) {
        if (!pending) {
          log('no pending auth');
          return undefined;
        }
        log('pending auth claimed; registering client session');
        nativeNonce = pending.nonce;
        return register(pending).then(function (reply) {
          if (reply.success && typeof reply.device_token === 'string' && reply.device_token.length > 0) {
            log('client session registered; storing device token');
            return invoke('solvane_store_device_token', { token: reply.device_token, nonce: nativeNonce }).then(
              function () {
                log('device token stored; opening standalone');
                window.location.assign(STANDALONE_PATH);
              });
          }
          var reason =
            typeof reply.message === 'string' && reply.message.length > 0 ? reply.message : 'registration rejected';
          showFailure(reason);
          return invoke('solvane_signin_failed', { nonce: nativeNonce, reason: reason });
        });
      })
      .catch(function (e) {
        var text = textOf(e);
        showFailure(text);
        if (typeof nativeNonce === 'string' && nativeNonce.length > 0 && bridge()) {
          invoke('solvane_signin_failed', { nonce: nativeNonce, reason: text }).catch(function () {});
        }
      });
  }

  run();
})();
