import { Link } from '@tanstack/react-router';
import { RefreshCw, Settings } from '../../shared/icons';
import { useState } from 'react';
import { toast } from 'sonner';
import { errorText } from '../../shared/error-text';
import type { QueuedMessage } from '../../shared/engine-types';
import { PageShell } from '../../shared/page-shell';
import { usePelorinConfig } from '../../shared/pelorin-config';
import { Button } from '../../shared/ui/button';
import { useCancelMessage, useRetryMessage } from './api';
import { ConfigStrip } from './config-strip';
import { MessageDetailDialog } from './message-detail-dialog';
import { MessageTable } from './message-table';
import { StatsPanel } from './stats-panel';

export function DashboardPage() {
  const [reloading, setReloading] = useState(false);
  const [selected, setSelected] = useState<QueuedMessage | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  const { config } = usePelorinConfig();
  const retryMutation = useRetryMessage();
  const cancelMutation = useCancelMessage();

  const reload = () => {
    setReloading(true);
    window.location.reload();
  };

  const onRetry = async (id: string) => {
    await retryMutation.mutateAsync(id);
  };

  const onCancel = (id: string) => {
    cancelMutation.mutate(id, {
      onError: (error) => toast.error('Failed to cancel message', { description: errorText(error, 'Unknown error occurred') }),
    });
    setDialogOpen(false);
  };

  return (
    <PageShell
      title="Pelorin"
      subtitle="HL7 message broker and queue management"
      actions={
        <>
          <Button variant="outline" asChild>
            <Link to="/settings">
              <Settings />
              Settings
            </Link>
          </Button>
          <Button variant="outline" size="icon" onClick={reload} disabled={reloading} aria-label="Reload">
            <RefreshCw className={reloading ? 'animate-spin' : undefined} />
          </Button>
        </>
      }
    >
      {config && <ConfigStrip config={config} />}
      <StatsPanel apiUrl="/api/stats" refreshInterval={1000} />
      <MessageTable
        apiUrl="/api/messages"
        onMessageClick={(message) => {
          setSelected(message);
          setDialogOpen(true);
        }}
      />
      <MessageDetailDialog
        messageId={selected?.id ?? null}
        open={dialogOpen}
        onOpenChange={setDialogOpen}
        onRetry={onRetry}
        onCancel={onCancel}
        isRetrying={retryMutation.isPending}
        isCancelling={cancelMutation.isPending}
      />
    </PageShell>
  );
}

export const component = DashboardPage;
