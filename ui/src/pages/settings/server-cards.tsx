import { useWatch, type Control } from 'react-hook-form';
import { AlertTriangle } from '../../shared/icons';
import { Alert, AlertDescription, AlertTitle } from '../../shared/ui/alert';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '../../shared/ui/card';
import { SwitchRow, TextField } from './fields';
import type { SettingsFormValues } from './form-model';

interface CardProps {
  control: Control<SettingsFormValues>;
  readOnly: boolean;
}

export function TcpCard({ control, readOnly }: CardProps) {
  return (
    <Card>
      <CardHeader>
        <CardTitle>TCP Server Settings</CardTitle>
        <CardDescription>Configure the MLLP TCP server for receiving HL7 messages</CardDescription>
      </CardHeader>
      <CardContent className="space-y-4">
        <TextField control={control} name="tcp.host" id="tcp-host" label="Host" placeholder="0.0.0.0" disabled={readOnly} />
        <TextField control={control} name="tcp.port" id="tcp-port" label="Port" placeholder="7700" type="number" disabled={readOnly} />
        <SwitchRow control={control} name="tcp.enabled" id="tcp-enabled" label="Enabled" disabled={readOnly} />
      </CardContent>
    </Card>
  );
}

export const API_ADDRESS_WARNING =
  'The desktop application reaches the engine at its current API address. After a restart with another host or port, or with the API turned off, the dashboard and this page can no longer reach the engine.';

export function ApiCard({ control, readOnly, addressChanged }: CardProps & { addressChanged: boolean }) {
  return (
    <Card>
      <CardHeader>
        <CardTitle>API Settings</CardTitle>
        <CardDescription>Configure the API server host, port and service status</CardDescription>
      </CardHeader>
      <CardContent className="space-y-4">
        <TextField control={control} name="api.host" id="api-host" label="Host" placeholder="127.0.0.1" disabled={readOnly} />
        <TextField control={control} name="api.port" id="api-port" label="Port" placeholder="7888" type="number" disabled={readOnly} />
        <SwitchRow control={control} name="api.enabled" id="api-enabled" label="Enabled" disabled={readOnly} />
        {addressChanged && (
          <Alert data-testid="api-address-warning" className="border-[rgb(245,158,11)] text-[rgb(146,64,14)]">
            <AlertTriangle />
            <AlertTitle>The desktop may lose the engine</AlertTitle>
            <AlertDescription>{API_ADDRESS_WARNING}</AlertDescription>
          </Alert>
        )}
      </CardContent>
    </Card>
  );
}

export function WorkersCard({ control, readOnly }: CardProps) {
  return (
    <Card>
      <CardHeader>
        <CardTitle>Worker Configuration</CardTitle>
        <CardDescription>Configure worker pool size and retry behavior</CardDescription>
      </CardHeader>
      <CardContent className="space-y-4">
        <TextField control={control} name="workers.count" id="worker-count" label="Worker Count" placeholder="4" type="number" min={1} disabled={readOnly} />
        <TextField
          control={control}
          name="workers.max_attempts"
          id="max-retry"
          label="Max Retry Attempts"
          placeholder="10"
          type="number"
          min={0}
          disabled={readOnly}
        />
      </CardContent>
    </Card>
  );
}

export function WatcherCard({ control, readOnly }: CardProps) {
  const enabled = useWatch({ control, name: 'watcher.enabled' });
  return (
    <Card>
      <CardHeader>
        <CardTitle>File Watcher</CardTitle>
        <CardDescription>Monitor a directory for HL7 files to process</CardDescription>
      </CardHeader>
      <CardContent className="space-y-4">
        <TextField
          control={control}
          name="watcher.directory"
          id="watcher-directory"
          label="Directory Path"
          placeholder="/path/to/hl7/directory"
          disabled={readOnly || !enabled}
        />
        <SwitchRow control={control} name="watcher.enabled" id="watcher-enabled" label="Enabled" disabled={readOnly} />
      </CardContent>
    </Card>
  );
}
