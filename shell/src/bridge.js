(function () {
  "use strict";
  if (window.__QUOR_INTERNALS__) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quor;
  if (!handler) return;
  // The host answers only messages that begin with this key; it is replaced when the script is injected
  // into the top frame and never leaves this closure.
  var key = "__QUOR_BRIDGE_KEY__";
  var post = handler.postMessage.bind(handler);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var callbacks = new Map();
  var nextCallback = 1;
  function toBase64(bytes) {
    var s = "";
    for (var i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
    return btoa(s);
  }
  var internals = {
    invoke: function (cmd, args, options) {
      var message;
      try {
        if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
          var view = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
          message = stringify({ cmd: String(cmd), bytes: toBase64(view), options: options || null });
        } else {
          message = stringify({ cmd: String(cmd), args: args === undefined ? {} : args, options: options || null });
        }
      } catch (e) {
        return Promise.reject(String(e && e.message ? e.message : e));
      }
      return post(key + message).then(function (reply) {
        var r = parse(reply);
        if (r.ok) return r.value;
        throw r.value;
      });
    },
    transformCallback: function (fn, once) {
      var id = nextCallback++;
      callbacks.set(id, { fn: fn, once: !!once });
      return id;
    },
    unregisterCallback: function (id) {
      callbacks.delete(id);
    },
    __deliver: function (id, message) {
      var entry = callbacks.get(id);
      if (!entry) return;
      if (entry.once) callbacks.delete(id);
      try {
        entry.fn(message);
      } catch (e) {
        console.error(e);
      }
    }
  };
  Object.defineProperty(window, "__QUOR_INTERNALS__", { value: Object.freeze(internals), writable: false, configurable: false });
})();
