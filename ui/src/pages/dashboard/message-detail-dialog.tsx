import { useQuery } from '@tanstack/react-query';
import { AlertCircle, Clock, RefreshCw, X } from '../../shared/icons';
import { useMemo, type ReactNode } from 'react';
import { toast } from 'sonner';
import { errorText } from '../../shared/error-text';
import { Button } from '../../shared/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '../../shared/ui/dialog';
import { ScrollArea } from '../../shared/ui/scroll-area';
import { Separator } from '../../shared/ui/separator';
import { Tabs, TabsContent, TabsList, TabsTrigger } from '../../shared/ui/tabs';
import type { QueuedMessage } from '../../shared/engine-types';
import { messageRecordQuery } from '../../engine/queries';
import { useApiBaseUrl } from '../../engine/use-api-base-url';
import { formatDetailTime } from './dates';
import { CodeMappingTable } from './hl7/code-mapping-table';
import { Hl7MessageViewer } from './hl7/hl7-message-viewer';
import { extractCodeMappings, isOruR01Message } from './hl7/hl7-text';
import { formatRetryEstimate } from './retry-estimate';
import { StateBadge } from './state-badge';

export interface MessageDetailDialogProps {
  messageId: string | null;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  apiUrl?: string;
  onRetry: (id: string) => Promise<void>;
  onCancel: (id: string) => void;
  isRetrying?: boolean;
  isCancelling?: boolean;
}

function Field({ label, children, wide = false }: { label: string; children: ReactNode; wide?: boolean }) {
  return (
    <div className={wide ? 'col-span-2' : undefined}>
      <div className="text-xs font-medium text-muted-foreground">{label}</div>
      <div className="mt-1 break-all text-sm">{children}</div>
    </div>
  );
}

function RecordBody({ record }: { record: QueuedMessage }) {
  const state = String(record.state).toLowerCase();
  const isOru = useMemo(() => isOruR01Message(record.content ?? ''), [record.content]);
  const mappings = useMemo(() => extractCodeMappings(record.content), [record.content]);
  return (
    <ScrollArea className="h-[60vh] pr-4">
      <div className="space-y-4">
        <h3 className="text-sm font-semibold">Metadata</h3>
        <div className="grid grid-cols-2 gap-4">
          <Field label="Status">
            <StateBadge state={String(record.state)} anyCase />
          </Field>
          <Field label="Source">{record.source?.details}</Field>
          <Field label="Created">{formatDetailTime(record.created_at)}</Field>
          <Field label="Updated">{formatDetailTime(record.updated_at)}</Field>
          <Field label="Attempts">
            {record.attempts} / {record.max_attempts}
          </Field>
          {state === 'retrying' && (
            <Field label="Next Retry" wide>
              <span className="flex items-center gap-1 text-[rgb(37,99,235)]">
                <Clock className="h-4 w-4" />
                Expected in ~{formatRetryEstimate(record.attempts)}
              </span>
            </Field>
          )}
        </div>
        <Separator />
        {typeof record.last_error === 'string' && record.last_error !== '' && (
          <>
            <h3 className="text-sm font-semibold text-destructive">Error</h3>
            <pre className="whitespace-pre-wrap break-all rounded bg-destructive/10 p-3 font-mono text-xs text-destructive">
              {record.last_error}
            </pre>
            <Separator />
          </>
        )}
        <Tabs defaultValue="message" className="w-full">
          <TabsList>
            <TabsTrigger value="message">HL7 Message</TabsTrigger>
            {isOru && <TabsTrigger value="mappings">HL7 Code Mappings</TabsTrigger>}
          </TabsList>
          <TabsContent value="message">
            <Hl7MessageViewer content={record.content ?? ''} />
          </TabsContent>
          {isOru && (
            <TabsContent value="mappings">
              <CodeMappingTable mappings={mappings} />
            </TabsContent>
          )}
        </Tabs>
      </div>
    </ScrollArea>
  );
}

export function MessageDetailDialog({
  messageId,
  open,
  onOpenChange,
  apiUrl = '/api/messages',
  onRetry,
  onCancel,
  isRetrying = false,
  isCancelling = false,
}: MessageDetailDialogProps) {
  // Read afresh at each opening; nothing is held while closed, and an answer for another id or
  // an earlier opening belongs to another entry and never shows here.
  const query = useQuery(messageRecordQuery(useApiBaseUrl(), apiUrl, open ? messageId : null));
  const loading = query.isFetching;
  const error = query.isError ? errorText(query.error, 'Failed to fetch message details') : null;
  const record = query.data;
  const state = record ? String(record.state).toLowerCase() : '';

  const retry = async (id: string) => {
    try {
      await onRetry(id);
      toast.success('Message retry triggered successfully', {
        description: `Message ${id.slice(0, 8)}... will be reprocessed`,
      });
      onOpenChange(false);
    } catch (failure) {
      toast.error('Failed to retry message', { description: errorText(failure, 'Unknown error occurred') });
    }
  };

  const cancel = (id: string) => {
    onCancel(id);
    onOpenChange(false);
  };

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="max-h-[90vh] sm:max-w-[64rem]">
        <DialogHeader>
          <DialogTitle>Message Details</DialogTitle>
          {messageId ? <DialogDescription>Message ID: {messageId}</DialogDescription> : <DialogDescription className="sr-only">No message</DialogDescription>}
        </DialogHeader>
        {loading ? (
          <div className="animate-pulse py-8 text-center text-sm text-muted-foreground">Loading message details...</div>
        ) : error !== null ? (
          <div className="flex items-center gap-2 rounded-md bg-destructive/10 p-3 text-sm text-destructive" data-testid="detail-error">
            <AlertCircle className="h-4 w-4 shrink-0" />
            <span>{error}</span>
          </div>
        ) : (
          record && (
            <>
              <RecordBody key={query.dataUpdatedAt} record={record} />
              <DialogFooter>
                {(state === 'failed' || state === 'retrying') && (
                  <Button onClick={() => void retry(record.id)} disabled={isRetrying}>
                    <RefreshCw className={isRetrying ? 'animate-spin' : undefined} />
                    {isRetrying ? 'Retrying...' : state === 'retrying' ? 'Force Retry Now' : 'Retry'}
                  </Button>
                )}
                {(state === 'pending' || state === 'retrying') && (
                  <Button variant="destructive" onClick={() => cancel(record.id)} disabled={isCancelling}>
                    <X />
                    {isCancelling ? 'Cancelling...' : 'Cancel'}
                  </Button>
                )}
                <Button variant="outline" onClick={() => onOpenChange(false)}>
                  Close
                </Button>
              </DialogFooter>
            </>
          )
        )}
      </DialogContent>
    </Dialog>
  );
}
