import { Link } from '@tanstack/react-router';
import { ArrowLeft } from 'lucide-react';
import { usePelorinConfig } from '../../shared/pelorin-config';
import { Badge } from '../../shared/ui/badge';
import { Button } from '../../shared/ui/button';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '../../shared/ui/card';

// The settings form comes here; until then the page shows where the configuration stands.
export function SettingsPage() {
  const { config, isLoading } = usePelorinConfig();
  return (
    <div className="min-h-screen bg-[rgb(249,250,251)] p-4">
      <div className="mx-auto max-w-[80rem] space-y-6">
        <header className="flex items-center justify-between">
          <div>
            <h1 className="text-3xl font-bold">Settings</h1>
            <p className="text-muted-foreground">Pelorin engine configuration</p>
          </div>
          <Button variant="outline" asChild>
            <Link to="/">
              <ArrowLeft />
              Dashboard
            </Link>
          </Button>
        </header>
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
      </div>
    </div>
  );
}

export const component = SettingsPage;
