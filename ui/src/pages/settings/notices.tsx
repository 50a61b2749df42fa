import { Info, RefreshCw } from '../../shared/icons';
import { Alert, AlertDescription, AlertTitle } from '../../shared/ui/alert';
import { Button } from '../../shared/ui/button';

export function ReadOnlyNotice() {
  return (
    <Alert>
      <Info />
      <AlertTitle>Read-Only Mode</AlertTitle>
      <AlertDescription>
        Settings can be viewed but not saved in webapp mode. Use the desktop app to modify configuration.
      </AlertDescription>
    </Alert>
  );
}

export function WaitingForConfigNotice() {
  return (
    <Alert data-testid="config-waiting">
      <RefreshCw className="animate-spin" />
      <AlertTitle>Waiting for the current configuration</AlertTitle>
      <AlertDescription>
        The configuration has not been read yet; trying again. Saving stays off until it arrives, so the form&apos;s defaults
        cannot replace your settings.
      </AlertDescription>
    </Alert>
  );
}

export function RestartPendingNotice({ savedAt, onRestart }: { savedAt: Date; onRestart: () => void }) {
  return (
    <Alert data-testid="restart-pending">
      <Info />
      <AlertTitle>Restart pending</AlertTitle>
      <AlertDescription>
        <p>
          This form shows the configuration saved at {savedAt.toLocaleTimeString('en-US')}. The engine keeps running with its
          previous configuration until the application restarts.
        </p>
        <Button size="sm" variant="outline" onClick={onRestart}>
          Restart Now
        </Button>
      </AlertDescription>
    </Alert>
  );
}
