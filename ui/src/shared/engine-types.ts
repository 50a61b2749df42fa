// The engine's JSON, as the page reads it.

export type MessageStateName = 'Pending' | 'Processing' | 'Retrying' | 'Completed' | 'Failed' | 'Cancelled';

export interface MessageSource {
  source_type: string;
  details: string;
}

export interface QueuedMessage {
  id: string;
  content: string;
  state: MessageStateName | string;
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

export interface MshOverrides {
  sending_application?: string | null;
  sending_facility?: string | null;
  receiving_application?: string | null;
  receiving_facility?: string | null;
  processing_id?: string | null;
  regenerate_timestamp?: boolean;
  regenerate_control_id?: boolean;
}

export interface SinkConfig {
  type: string;
  url: string;
  secret?: string | null;
  timeout?: number;
}

export interface EngineConfig {
  tcp: { port: number; enabled: boolean; host: string };
  watcher?: { directory?: string | null; enabled?: boolean };
  msh_overrides?: MshOverrides | null;
  sinks: SinkConfig[];
  workers?: { count: number; max_attempts: number };
  api?: { port: number; host: string; enabled: boolean };
  redb?: { data_dir?: string | null; cache_size?: number };
}
