import { useQuery } from '@tanstack/react-query';
import { ChevronLeft, ChevronRight } from '../../shared/icons';
import { useState } from 'react';
import { messagesPageQuery } from '../../engine/queries';
import { useApiBaseUrl } from '../../engine/use-api-base-url';
import type { QueuedMessage } from '../../shared/engine-types';
import { errorText } from '../../shared/error-text';
import { Button } from '../../shared/ui/button';
import { Table, TableBody, TableCell, TableHead, TableHeader, TableRow } from '../../shared/ui/table';
import { formatTableTime } from './dates';
import { StateBadge } from './state-badge';

export interface MessageTableProps {
  apiUrl?: string;
  pageSize?: number;
  onMessageClick?: (message: QueuedMessage) => void;
}

const placeholderWidths = ['w-64', 'w-20', 'w-32', 'w-24', 'w-8'];

function PlaceholderRows() {
  return (
    <>
      {[0, 1, 2, 3, 4].map((row) => (
        <TableRow key={row} data-testid="placeholder-row">
          {placeholderWidths.map((width, column) => (
            <TableCell key={column} className={column === 4 ? 'text-right' : undefined}>
              <div
                className={`${width} ${column === 1 ? 'h-5' : 'h-4'} ${column === 4 ? 'ml-auto' : ''} animate-pulse rounded bg-gray-200`}
              />
            </TableCell>
          ))}
        </TableRow>
      ))}
    </>
  );
}

/** One page of the queue at a time. */
export function MessageTable({ apiUrl = '/api/messages', pageSize = 20, onMessageClick }: MessageTableProps) {
  const [page, setPage] = useState(1);
  const baseUrl = useApiBaseUrl();
  const query = useQuery(messagesPageQuery(baseUrl, apiUrl, page, pageSize));

  const loading = !baseUrl || query.isFetching;
  const rows = query.data?.messages ?? [];
  const total = Number(query.data?.total ?? 0);
  const pageCount = Math.ceil(total / pageSize);
  const error = query.isError ? errorText(query.error, 'Failed to fetch messages') : null;

  // The error view stays until a later read succeeds.
  if (error !== null) {
    return (
      <div className="rounded-lg border border-destructive p-4 text-sm text-destructive" data-testid="messages-error">
        {error}
      </div>
    );
  }

  return (
    <div className="space-y-4">
      <div className="rounded-lg border bg-background">
        <Table>
          <TableHeader>
            <TableRow>
              <TableHead>ID</TableHead>
              <TableHead>State</TableHead>
              <TableHead>Source</TableHead>
              <TableHead>Created</TableHead>
              <TableHead className="text-right">Attempts</TableHead>
            </TableRow>
          </TableHeader>
          <TableBody>
            {loading ? (
              <PlaceholderRows />
            ) : rows.length === 0 ? (
              <TableRow>
                <TableCell colSpan={5} className="py-8 text-center text-muted-foreground">
                  No messages found
                </TableCell>
              </TableRow>
            ) : (
              rows.map((message) => (
                <TableRow
                  key={message.id}
                  className="cursor-pointer hover:bg-muted/50"
                  onClick={() => onMessageClick?.(message)}
                  data-testid="message-row"
                >
                  <TableCell className="font-mono text-xs">{message.id}</TableCell>
                  <TableCell>
                    <StateBadge state={String(message.state)} />
                  </TableCell>
                  <TableCell>{message.source?.details}</TableCell>
                  <TableCell>{formatTableTime(message.created_at)}</TableCell>
                  <TableCell className="text-right">{message.attempts}</TableCell>
                </TableRow>
              ))
            )}
          </TableBody>
        </Table>
      </div>
      <div className="flex items-center justify-between">
        <Button variant="outline" size="sm" disabled={loading || page <= 1} onClick={() => setPage((p) => Math.max(1, p - 1))}>
          <ChevronLeft />
          Previous
        </Button>
        <span className="text-sm text-muted-foreground">Showing {rows.length} messages</span>
        <Button variant="outline" size="sm" disabled={loading || page >= pageCount} onClick={() => setPage((p) => p + 1)}>
          Next
          <ChevronRight />
        </Button>
      </div>
    </div>
  );
}
