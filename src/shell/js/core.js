// The page side of the shell's IPC bridge: window.__SOLVANE_SHELL__ with
// core.invoke(command, args) -> Promise.
//
// The shell runs this file at document start in the main frame only, wrapped
// in a function whose parameter IPC_KEY holds the per-process key. The key
// lives in this closure and nowhere else: a sub-frame (or anything else that
// reaches the message handler directly) cannot present it, and the native
// side refuses calls without it. Everything taken from the page's globals is
// captured here, before any script of the page has run.
(function () {
  'use strict';
  if (typeof IPC_KEY !== 'string' || window.__SOLVANE_SHELL__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.solvaneIpc;
  if (!channel || typeof channel.postMessage !== 'function') return;

  const post = channel.postMessage.bind(channel);
  const here = window.location;
  const hasOwn = Function.prototype.call.bind(Object.prototype.hasOwnProperty);
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const NativePromise = Promise;
  const reject = Promise.reject.bind(Promise);
  const then = Function.prototype.call.bind(Promise.prototype.then);

  // The native side always answers { ok: value } or { err: text }; a failure
  // rejects with the text itself, as the program's commands define it.
  function settle(reply) {
    if (reply && typeof reply === 'object' && hasOwn(reply, 'err')) throw reply.err;
    return reply && typeof reply === 'object' && hasOwn(reply, 'ok') ? reply.ok : null;
  }

  const isView = ArrayBuffer.isView;
  const ArrayBufferType = ArrayBuffer;

  function invoke(command, args) {
    try {
      // Raw bytes are told apart from a JSON argument object: no command of
      // the program takes them, and the native side says so.
      const bytes = args instanceof ArrayBufferType || isView(args);
      const message = {
        key: IPC_KEY,
        cmd: String(command),
        args: bytes ? null : args === undefined ? {} : args,
        bytes: bytes,
        url: here.href,
      };
      return then(NativePromise.resolve(post(message)), settle, function (e) {
        throw String(e && e.message ? e.message : e);
      });
    } catch (e) {
      // Arguments that cannot be sent (functions, cyclic values).
      return reject(String(e && e.message ? e.message : e));
    }
  }

  function windowCommand(name) {
    return function () {
      return invoke('plugin:window|' + name, {});
    };
  }

  const api = {};
  defineProperty(api, 'core', { value: freeze({ invoke: invoke }), enumerable: true });
  defineProperty(api, 'window', {
    value: freeze({ show: windowCommand('show'), hide: windowCommand('hide'), setFocus: windowCommand('set_focus') }),
    enumerable: true,
  });
  defineProperty(window, '__SOLVANE_SHELL__', { value: api, enumerable: false, configurable: false, writable: false });
})();
