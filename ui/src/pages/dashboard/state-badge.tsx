import type { ComponentProps } from 'react';
import { Badge } from '../../shared/ui/badge';

type Variant = ComponentProps<typeof Badge>['variant'];

const COMPLETED_GREEN = 'bg-[rgb(34,197,94)] hover:bg-[rgb(34,197,94)]';

const looks: Record<string, { label: string; variant: Variant; className?: string }> = {
  pending: { label: 'Pending', variant: 'secondary' },
  processing: { label: 'Processing', variant: 'default' },
  retrying: { label: 'Retrying', variant: 'outline' },
  completed: { label: 'Completed', variant: 'default', className: COMPLETED_GREEN },
  failed: { label: 'Failed', variant: 'destructive' },
};

/**
 * One badge colour per message state everywhere. `anyCase` accepts "retrying" as well as
 * "Retrying"; without it only the engine's exact names are recognised.
 */
export function StateBadge({ state, anyCase = false }: { state: string; anyCase?: boolean }) {
  const key = state.toLowerCase();
  const known = Object.prototype.hasOwnProperty.call(looks, key) ? looks[key] : undefined;
  const look = known && (anyCase || known.label === state) ? known : undefined;
  if (!look) return <Badge variant="secondary">{state}</Badge>;
  return (
    <Badge variant={look.variant} className={look.className}>
      {look.label}
    </Badge>
  );
}

export { COMPLETED_GREEN };
