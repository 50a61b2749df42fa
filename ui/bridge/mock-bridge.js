// @ts-check
// A stand-in for the desktop application's bridge, for tests: inject it before the page's own
// scripts (Playwright's addInitScript). It speaks the contract of ./contract.ts.
//
// Answers come from window.__PELORIN_MOCK_CONFIG__ (set by an earlier init script):
//   { commands: { get_service_mode: "embedded", save_pelorin_configuration: { reject: "text" }, ... },
//     delays: { get_lan_ip: 200 }, held: ["get_runtime_config"] }
// A command without an entry is refused with "Command {name} not found", as the shell does. A
// held command answers nothing until the test releases it (release(name)), as a shell would
// whose engine is still starting.
// window.__PELORIN_MOCK__ records the calls, lets a test emit events, change a command's
// answer while the page runs (setAnswer(name, answer), the same forms as above) and release a
// held command.
(function installMockBridge() {
  const config = window.__PELORIN_MOCK_CONFIG__ || {};
  const commands = config.commands || {};
  const delays = config.delays || {};
  const held = new Set(config.held || []);
  /** @type {Map<string, (() => void)[]>} */
  const waiting = new Map();
  /** @type {Map<string, Set<(payload: unknown) => void>>} */
  const listeners = new Map();
  /** @type {{ name: string, args: unknown }[]} */
  const calls = [];

  /** @param {unknown} value @returns {unknown} */
  function clone(value) {
    return value === undefined ? null : JSON.parse(JSON.stringify(value));
  }

  /** @param {string} name */
  function answer(name) {
    return new Promise(function (resolve, reject) {
      setTimeout(function () {
        if (!Object.prototype.hasOwnProperty.call(commands, name)) {
          reject('Command ' + name + ' not found');
          return;
        }
        const value = commands[name];
        if (value !== null && typeof value === 'object' && 'reject' in value && typeof value.reject === 'string') {
          reject(value.reject);
        } else resolve(clone(value));
      }, delays[name] || 0);
    });
  }

  /** @param {string} name @param {Record<string, unknown>} [args] */
  function invoke(name, args) {
    const key = String(name);
    calls.push({ name: key, args: clone(args === undefined ? {} : args) });
    if (!held.has(key)) return answer(key);
    return new Promise(function (resolve) {
      const queue = waiting.get(key) || [];
      queue.push(function () {
        resolve(answer(key));
      });
      waiting.set(key, queue);
    });
  }

  /** @param {string} event @param {(payload: unknown) => void} handler */
  function listen(event, handler) {
    const key = String(event);
    let set = listeners.get(key);
    if (!set) {
      set = new Set();
      listeners.set(key, set);
    }
    set.add(handler);
    return function unlisten() {
      listeners.get(key)?.delete(handler);
    };
  }

  /** @param {string} event @param {unknown} [payload] */
  function emit(event, payload) {
    const set = listeners.get(String(event));
    if (!set) return 0;
    set.forEach(function (handler) {
      handler(clone(payload));
    });
    return set.size;
  }

  /** @param {string} name @param {unknown} value */
  function setAnswer(name, value) {
    commands[String(name)] = clone(value);
  }

  /** @param {string} name */
  function release(name) {
    const key = String(name);
    held.delete(key);
    const queue = waiting.get(key) || [];
    waiting.delete(key);
    queue.forEach(function (answerNow) {
      answerNow();
    });
    return queue.length;
  }

  Object.defineProperty(window, '__PELORIN_DESKTOP__', { value: true, writable: false, configurable: false });
  Object.defineProperty(window, '__PELORIN_IPC__', {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false,
    configurable: false,
  });
  window.__PELORIN_MOCK__ = { calls: calls, emit: emit, setAnswer: setAnswer, release: release };
})();
