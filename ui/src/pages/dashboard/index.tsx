import { Link } from '@tanstack/react-router';
import { RefreshCw, Settings } from 'lucide-react';
import { useState } from 'react';
import { toast } from 'sonner';
import { errorText } from '../../runtime/desktop';
import type { QueuedMessage } from '../../shared/engine-types';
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
    <div className="min-h-screen bg-[rgb(249,250,251)] p-4">
      <div className="mx-auto max-w-[80rem] space-y-6">
        <header className="flex items-center justify-between">
          <div>
            <h1 className="text-3xl font-bold">Pelorin</h1>
            <p className="text-muted-foreground">HL7 message broker and queue management</p>
          </div>
          <div className="flex gap-2">
            <Button variant="outline" asChild>
              <Link to="/settings">
                <Settings />
                Settings
              </Link>
            </Button>
            <Button variant="outline" size="icon" onClick={reload} disabled={reloading} aria-label="Reload">
              <RefreshCw className={reloading ? 'animate-spin' : undefined} />
            </Button>
          </div>
        </header>
        {config && <ConfigStrip config={config} />}
        <StatsPanel apiUrl="/api/stats" refreshInterval={1000} />
        <MessageTable apiUrl="/api/messages" onMessageClick={(message) => {
          setSelected(message);
          setDialogOpen(true);
        }} />
        <MessageDetailDialog
          messageId={selected?.id ?? null}
          open={dialogOpen}
          onOpenChange={setDialogOpen}
          onRetry={onRetry}
          onCancel={onCancel}
          isRetrying={retryMutation.isPending}
          isCancelling={cancelMutation.isPending}
        />
      </div>
    </div>
  );
}

export const component = DashboardPage;
