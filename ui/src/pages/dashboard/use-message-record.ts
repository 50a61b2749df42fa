import { useEffect, useState } from 'react';
import type { QueuedMessage } from '../../shared/engine-types';
import { getJson } from '../../shared/http';
import { errorText } from '../../shared/error-text';

export interface MessageRecordState {
  record: QueuedMessage | null;
  loading: boolean;
  error: string | null;
  /** Grows with every record that comes into view, so its views start afresh. */
  generation: number;
}

/**
 * Loads the record each time the dialog opens; a load for an earlier id or opening that
 * answers late is dropped.
 */
export function useMessageRecord(
  baseUrl: string | undefined,
  apiUrl: string,
  messageId: string | null,
  open: boolean,
): MessageRecordState {
  const [state, setState] = useState<MessageRecordState>({ record: null, loading: false, error: null, generation: 0 });

  useEffect(() => {
    if (!messageId || !open || !baseUrl) {
      setState((s) => ({ ...s, record: null, loading: false, error: null }));
      return;
    }
    const controller = new AbortController();
    setState((s) => ({ ...s, loading: true }));
    getJson<QueuedMessage>(`${baseUrl}${apiUrl}/${encodeURIComponent(messageId)}`, controller.signal).then(
      (record) => {
        if (controller.signal.aborted) return;
        setState((s) => ({ record, loading: false, error: null, generation: s.generation + 1 }));
      },
      (error: unknown) => {
        if (controller.signal.aborted) return;
        setState((s) => ({ ...s, loading: false, error: errorText(error, 'Failed to fetch message details') }));
      },
    );
    return () => controller.abort();
  }, [baseUrl, apiUrl, messageId, open]);

  return state;
}
