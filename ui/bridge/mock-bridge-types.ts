// The mock bridge is a plain script for injection; these are the globals it reads and adds.
export interface MockBridgeConfig {
  commands?: Record<string, unknown>;
  delays?: Record<string, number>;
}

export interface MockBridgeRecorder {
  calls: { name: string; args: unknown }[];
  emit(event: string, payload?: unknown): number;
  setAnswer(name: string, answer: unknown): void;
}
