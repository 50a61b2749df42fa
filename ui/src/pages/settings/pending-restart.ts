import { useSyncExternalStore } from 'react';
import type { EngineConfig } from '../../shared/engine-types';

// The last configuration saved since the application started. Until a restart the shell keeps
// answering the configuration the engine runs with, so a form filled from that answer would
// silently undo the save on the next one. Kept in memory only: it holds webhook secrets.
let saved: { config: EngineConfig; at: Date } | null = null;
const listeners = new Set<() => void>();

export function rememberSavedConfig(config: EngineConfig): void {
  saved = { config, at: new Date() };
  listeners.forEach((listener) => listener());
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** The configuration saved but not yet running, if any. */
export function usePendingRestart(): { config: EngineConfig; at: Date } | null {
  return useSyncExternalStore(subscribe, () => saved, () => saved);
}
