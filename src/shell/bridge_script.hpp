#pragma once
// The global script interface the shell injects into every page of its own, before the page's
// scripts run: window.__QZ_SHELL__ with invoke(cmd, args) and listen(event, cb).
#include <string_view>

namespace tolvdl::shell {

inline constexpr std::string_view kMessageHandler = "qz";
inline constexpr std::string_view kDragHandler = "qzdrag";

// invoke resolves with the command's answer or rejects with the exact rejection value (a text or
// an error object); listen calls cb({event, payload}) for each event and resolves with a
// function that stops the listening.
inline constexpr std::string_view kBridgeScript = R"js((() => {
  'use strict';
  if (window.__QZ_SHELL__ || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.qz) {
    return;
  }
  const channel = window.webkit.messageHandlers.qz;
  const listeners = new Map();
  let nextListener = 1;

  function invoke(cmd, args) {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return channel.postMessage(message).then((reply) => {
      const envelope = JSON.parse(reply);
      if (envelope.ok) return envelope.value;
      throw envelope.error;
    });
  }

  function listen(event, callback) {
    if (typeof callback !== 'function') return Promise.reject('listen 需要回调函数');
    const id = nextListener++;
    listeners.set(id, { event: String(event), callback });
    return Promise.resolve(() => { listeners.delete(id); });
  }

  function deliver(event, payloadText) {
    const payload = JSON.parse(payloadText);
    for (const entry of Array.from(listeners.values())) {
      if (entry.event !== event) continue;
      try {
        entry.callback({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  // Frameless windows: a primary press inside [data-drag-region] (outside [data-no-drag] and
  // controls) moves the window.
  if (window.webkit.messageHandlers.qzdrag) {
    window.addEventListener('mousedown', (event) => {
      if (event.button !== 0 || !(event.target instanceof Element)) return;
      if (!event.target.closest('[data-drag-region]')) return;
      if (event.target.closest('[data-no-drag], button, a, input, select, textarea')) return;
      window.webkit.messageHandlers.qzdrag.postMessage('');
    });
  }

  const shell = Object.freeze({ invoke, listen });
  Object.defineProperty(window, '__QZ_SHELL__', { value: shell });
  Object.defineProperty(window, '__QZ_SHELL_DELIVER__', { value: deliver });
})();)js";

// Run in the page for each event, with `name` and `payload` (JSON text) passed as arguments.
inline constexpr std::string_view kDeliverEvent =
    "const deliver = window.__QZ_SHELL_DELIVER__; if (deliver) deliver(name, payload);";

}  // namespace tolvdl::shell
