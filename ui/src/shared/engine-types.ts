// The engine's JSON, as the page reads it.

export type MessageStateName = 'Pending' | 'Processing' | 'Retrying' | 'Completed' | 'Failed' | 'Cancelled';

export interface MessageSource {
  source_type: string;
  details: string;
}

export interface QueuedMessage {
  id: string;
  content: string;
  /** A `MessageStateName`, or any other text the engine may send. */
  state: string;
  attempts: number;
  max_attempts: number;
  next_retry: string | null;
  priority: string;
  source: MessageSource;
  created_at: string;
  updated_at: string;
  last_error: string | null;
}

export interface ListMessagesResponse {
  messages?: QueuedMessage[];
  total?: number;
  limit?: number;
  offset?: number;
}

export interface QueueStats {
  pending?: number;
  processing?: number;
  retrying?: number;
  completed?: number;
  failed?: number;
  cancelled?: number;
}

export interface StatsResponse {
  queue?: QueueStats;
}

export type { EngineConfig, MshOverrides, SinkConfig } from './engine-config';
