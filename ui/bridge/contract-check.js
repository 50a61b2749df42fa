// @ts-check
// Checks a page's desktop bridge against ./contract.ts. Any implementation can run it: inject
// this file into the page (it defines window.__checkPelorinBridge), then evaluate
//   await window.__checkPelorinBridge()
// which resolves to a list of problems, empty when the bridge keeps the contract. It invokes
// only get_runtime_config and a command name that no shell has.
(function defineBridgeCheck() {
  window.__checkPelorinBridge = async function checkPelorinBridge() {
    const problems = [];
    if (window.__PELORIN_DESKTOP__ !== true) problems.push('window.__PELORIN_DESKTOP__ is not true');
    const ipc = window.__PELORIN_IPC__;
    if (!ipc || typeof ipc.invoke !== 'function' || typeof ipc.listen !== 'function') {
      problems.push('window.__PELORIN_IPC__ lacks invoke or listen');
      return problems;
    }

    const unknown = '__pelorin_contract_probe__';
    // Checked, not trusted: another bridge may answer anything.
    const refusal = /** @type {unknown} */ (ipc.invoke(unknown, {}));
    if (!(refusal instanceof Promise)) problems.push('invoke does not return a promise');
    else {
      try {
        await refusal;
        problems.push('an unknown command was not refused');
      } catch (error) {
        if (typeof error !== 'string') problems.push('a refusal is not a plain text: ' + Object.prototype.toString.call(error));
        else if (error !== 'Command ' + unknown + ' not found') problems.push('unexpected refusal text: ' + error);
      }
    }

    try {
      const config = await ipc.invoke('get_runtime_config', {});
      if (!config || typeof config !== 'object' || !('pelorin_api_url' in config) || typeof config.pelorin_api_url !== 'string') {
        problems.push('get_runtime_config does not answer an object with a pelorin_api_url text');
      }
    } catch (error) {
      problems.push('get_runtime_config failed: ' + String(error));
    }

    const unlisten = ipc.listen('service:ready', function () {});
    if (typeof unlisten !== 'function') problems.push('listen does not return an unlisten function');
    else {
      try {
        unlisten();
        unlisten();
      } catch (error) {
        problems.push('unlisten threw: ' + String(error));
      }
    }
    return problems;
  };
})();
