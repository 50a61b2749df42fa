// A stand-in for the desktop application's bridge, for tests: inject it before the page's own
// scripts (Playwright's addInitScript). It speaks the contract of ./contract.ts.
//
// Answers come from window.__PELORIN_MOCK_CONFIG__ (set by an earlier init script):
//   { commands: { get_service_mode: "embedded", save_pelorin_configuration: { reject: "text" }, ... },
//     delays: { get_lan_ip: 200 } }
// A command without an entry is refused with "Command {name} not found", as the shell does.
// window.__PELORIN_MOCK__ records the calls, lets a test emit events and change a command's
// answer while the page runs (setAnswer(name, answer), the same forms as above).
(function installMockBridge() {
  const config = window.__PELORIN_MOCK_CONFIG__ || {};
  const commands = config.commands || {};
  const delays = config.delays || {};
  const listeners = new Map();
  const calls = [];

  function clone(value) {
    return value === undefined ? null : JSON.parse(JSON.stringify(value));
  }

  function invoke(name, args) {
    calls.push({ name: String(name), args: clone(args === undefined ? {} : args) });
    return new Promise(function (resolve, reject) {
      setTimeout(function () {
        if (!Object.prototype.hasOwnProperty.call(commands, name)) {
          reject('Command ' + name + ' not found');
          return;
        }
        const answer = commands[name];
        if (answer !== null && typeof answer === 'object' && typeof answer.reject === 'string') reject(answer.reject);
        else resolve(clone(answer));
      }, delays[name] || 0);
    });
  }

  function listen(event, handler) {
    const key = String(event);
    if (!listeners.has(key)) listeners.set(key, new Set());
    listeners.get(key).add(handler);
    return function unlisten() {
      const set = listeners.get(key);
      if (set) set.delete(handler);
    };
  }

  function emit(event, payload) {
    const set = listeners.get(String(event));
    if (!set) return 0;
    set.forEach(function (handler) {
      handler(clone(payload));
    });
    return set.size;
  }

  Object.defineProperty(window, '__PELORIN_DESKTOP__', { value: true, writable: false, configurable: false });
  Object.defineProperty(window, '__PELORIN_IPC__', {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false,
    configurable: false,
  });
  function setAnswer(name, answer) {
    commands[String(name)] = clone(answer);
  }

  window.__PELORIN_MOCK__ = { calls: calls, emit: emit, setAnswer: setAnswer };
})();
