import type { BridgeArgs, PelorinBridgeGlobals } from '../../bridge/contract';

function bridgeGlobals(): PelorinBridgeGlobals {
  return (typeof globalThis !== 'undefined' ? globalThis : window) as PelorinBridgeGlobals;
}

/** True inside the desktop application's window. Read afresh each time. */
export function isDesktop(): boolean {
  return bridgeGlobals().__PELORIN_DESKTOP__ === true;
}

/** Runs a shell command; rejects with the shell's plain error text. */
export function invokeCommand<T = unknown>(name: string, args: BridgeArgs = {}): Promise<T> {
  const ipc = bridgeGlobals().__PELORIN_IPC__;
  if (!ipc) return Promise.reject('The desktop bridge is not available');
  return ipc.invoke(name, args) as Promise<T>;
}
