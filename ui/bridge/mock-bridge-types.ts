import type { PelorinIpc } from './contract';

// The mock bridge is a plain script for injection; these are the globals it reads and adds.
export interface MockBridgeConfig {
  commands?: Record<string, unknown>;
  delays?: Record<string, number>;
  /** Commands that answer nothing until the test releases them. */
  held?: string[];
}

export interface MockBridgeRecorder {
  calls: { name: string; args: unknown }[];
  emit(event: string, payload?: unknown): number;
  setAnswer(name: string, answer: unknown): void;
  /** Answers every held call of the command, and every later call at once; the number answered. */
  release(name: string): number;
}

declare global {
  interface Window {
    __PELORIN_DESKTOP__?: boolean;
    __PELORIN_IPC__?: PelorinIpc;
    __PELORIN_MOCK_CONFIG__?: MockBridgeConfig;
    __PELORIN_MOCK__?: MockBridgeRecorder;
    __checkPelorinBridge?: () => Promise<string[]>;
  }
}
