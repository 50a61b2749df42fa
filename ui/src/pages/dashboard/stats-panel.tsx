import { useQuery } from '@tanstack/react-query';
import type { ComponentProps } from 'react';
import { statsQuery } from '../../engine/queries';
import { useApiBaseUrl } from '../../engine/use-api-base-url';
import { errorText } from '../../shared/error-text';
import type { QueueStats } from '../../shared/engine-types';
import { Badge } from '../../shared/ui/badge';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '../../shared/ui/card';
import { COMPLETED_GREEN } from './state-badge';

type Variant = ComponentProps<typeof Badge>['variant'];

const counters: { title: string; field: keyof QueueStats; variant: Variant; className?: string; caption: string }[] = [
  { title: 'Pending', field: 'pending', variant: 'secondary', caption: 'Messages waiting' },
  { title: 'Processing', field: 'processing', variant: 'default', caption: 'Being processed' },
  { title: 'Retrying', field: 'retrying', variant: 'outline', caption: 'Retry attempts' },
  { title: 'Completed', field: 'completed', variant: 'default', className: COMPLETED_GREEN, caption: 'Successfully processed' },
  { title: 'Failed', field: 'failed', variant: 'destructive', caption: 'Processing errors' },
  { title: 'Cancelled', field: 'cancelled', variant: 'secondary', caption: 'Cancelled tasks' },
];

function LoadingView() {
  return (
    <div className="grid gap-4 md:grid-cols-2 lg:grid-cols-4" data-testid="stats-loading">
      {[0, 1, 2, 3].map((i) => (
        <Card key={i}>
          <CardHeader>
            <div className="h-4 w-24 animate-pulse rounded bg-gray-200" />
          </CardHeader>
          <CardContent>
            <div className="h-8 w-16 animate-pulse rounded bg-gray-200" />
          </CardContent>
        </Card>
      ))}
    </div>
  );
}

export function StatsPanel({ apiUrl = '/api/stats', refreshInterval = 1000 }: { apiUrl?: string; refreshInterval?: number }) {
  const query = useQuery(statsQuery(useApiBaseUrl(), apiUrl, refreshInterval));
  const stats = query.data;

  // Loading until the first read has ended; then the latest read's failure wins over earlier counts.
  if (query.status === 'pending') return <LoadingView />;
  if (query.status === 'error') {
    const error = errorText(query.error, 'Failed to fetch stats');
    return (
      <Card className="border-destructive">
        <CardHeader>
          <CardTitle className="text-destructive">Error Loading Stats</CardTitle>
          <CardDescription>{error}</CardDescription>
        </CardHeader>
      </Card>
    );
  }
  if (!stats) return null;
  const queue = stats.queue ?? {};
  return (
    <div className="grid gap-4 md:grid-cols-2 lg:grid-cols-6" data-testid="stats">
      {counters.map(({ title, field, variant, className, caption }) => {
        const count = Number(queue[field] ?? 0);
        return (
          <Card key={field} data-testid={`stat-${field}`}>
            <CardHeader className="flex flex-row items-center justify-between">
              <CardTitle className="text-sm font-medium">{title}</CardTitle>
              <Badge variant={variant} className={className}>
                {count}
              </Badge>
            </CardHeader>
            <CardContent>
              <div className="text-2xl font-bold">{count}</div>
              <p className="text-xs text-muted-foreground">{caption}</p>
            </CardContent>
          </Card>
        );
      })}
    </div>
  );
}
