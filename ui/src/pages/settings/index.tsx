import { Link } from '@tanstack/react-router';
import { ArrowLeft } from '../../shared/icons';
import { PageShell } from '../../shared/page-shell';
import { usePelorinConfig } from '../../shared/pelorin-config';
import { Badge } from '../../shared/ui/badge';
import { Button } from '../../shared/ui/button';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '../../shared/ui/card';

// The settings form comes here; until then the page shows where the configuration stands.
export function SettingsPage() {
  const { config, isLoading } = usePelorinConfig();
  return (
    <PageShell
      title="Settings"
      subtitle="Pelorin engine configuration"
      actions={
        <Button variant="outline" asChild>
          <Link to="/">
            <ArrowLeft />
            Dashboard
          </Link>
        </Button>
      }
    >
      <Card>
        <CardHeader>
          <CardTitle>Configuration</CardTitle>
          <CardDescription>Editing the configuration is not available yet.</CardDescription>
        </CardHeader>
        <CardContent>
          {isLoading ? (
            <p className="text-sm text-muted-foreground">Loading configuration...</p>
          ) : config ? (
            <Badge variant="secondary">{config.sinks?.length ?? 0} sinks configured</Badge>
          ) : (
            <p className="text-sm text-muted-foreground">The configuration could not be loaded.</p>
          )}
        </CardContent>
      </Card>
    </PageShell>
  );
}

export const component = SettingsPage;
