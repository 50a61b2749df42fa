import { zodResolver } from '@hookform/resolvers/zod';
import { Link } from '@tanstack/react-router';
import { useEffect, useState } from 'react';
import { useForm, useWatch } from 'react-hook-form';
import { isDesktop } from '../../runtime/desktop';
import { ArrowLeft, Loader2 } from '../../shared/icons';
import { PageShell } from '../../shared/page-shell';
import { usePelorinConfig } from '../../shared/pelorin-config';
import { Button } from '../../shared/ui/button';
import { DangerZone } from './danger-zone';
import { apiAddressChanged, apiAddressOf, buildSaveConfig, initialFormValues, loadFormValues, type SettingsFormValues } from './form-model';
import { settingsSchema } from './form-schema';
import { MshCard } from './msh-card';
import { ReadOnlyNotice, RestartPendingNotice, WaitingForConfigNotice } from './notices';
import { rememberSavedConfig, usePendingRestart } from './pending-restart';
import { restartApplication } from './restart';
import { RestartDialog, SaveButton, SaveConfirmation } from './save-actions';
import { useSaveConfiguration } from './save-configuration';
import { ApiCard, TcpCard, WatcherCard, WorkersCard } from './server-cards';
import { SinksCard } from './sinks-card';

// While no configuration has arrived the page asks again this often, not only every 30 s.
const UNTIL_LOADED_EVERY_MS = 3000;

export function SettingsPage() {
  const [desktop] = useState(isDesktop);
  const readOnly = !desktop;
  const { config, isLoading } = usePelorinConfig({ untilLoadedEveryMs: UNTIL_LOADED_EVERY_MS });
  const pending = usePendingRestart();
  const form = useForm<SettingsFormValues>({
    resolver: zodResolver(settingsSchema),
    defaultValues: initialFormValues,
    mode: 'onChange',
  });
  const { control, reset, getValues, trigger, handleSubmit } = form;
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [restartOpen, setRestartOpen] = useState(false);
  const save = useSaveConfiguration((saved) => {
    rememberSavedConfig(saved);
    setRestartOpen(true);
  });

  // A save waiting for its restart wins over the running configuration the shell still answers.
  const source = pending?.config ?? config;
  useEffect(() => {
    if (source) reset(loadFormValues(source, getValues()));
  }, [source, reset, getValues]);

  const editedApi = useWatch({ control, name: 'api' });
  const apiChanged = config !== undefined && apiAddressChanged(apiAddressOf(config), editedApi);

  const requestSave = async () => {
    if (await trigger(undefined, { shouldFocus: true })) setConfirmOpen(true);
  };
  const confirmSave = () => void handleSubmit((values) => save.mutate(buildSaveConfig(values)))();

  return (
    <PageShell
      title="Settings"
      subtitle="Configure your Pelorin application"
      actions={
        <Button variant="outline" asChild>
          <Link to="/">
            <ArrowLeft />
            Dashboard
          </Link>
        </Button>
      }
    >
      {readOnly && <ReadOnlyNotice />}
      {desktop && !config && !isLoading && <WaitingForConfigNotice />}
      {desktop && pending && <RestartPendingNotice savedAt={pending.at} onRestart={() => void restartApplication()} />}
      {isLoading ? (
        <div className="flex justify-center py-12" data-testid="settings-loading">
          <Loader2 className="size-8 animate-spin text-muted-foreground" />
        </div>
      ) : (
        <>
          <TcpCard control={control} readOnly={readOnly} />
          <ApiCard control={control} readOnly={readOnly} addressChanged={apiChanged} />
          <WorkersCard control={control} readOnly={readOnly} />
          <WatcherCard control={control} readOnly={readOnly} />
          <MshCard control={control} readOnly={readOnly} />
          <SinksCard control={control} readOnly={readOnly} />
          <SaveButton desktop={desktop} disabled={!config} saving={save.isPending} onPress={() => void requestSave()} />
          <DangerZone />
        </>
      )}
      <SaveConfirmation
        open={confirmOpen}
        saving={save.isPending}
        apiAddressChanged={apiChanged}
        onOpenChange={setConfirmOpen}
        onConfirm={confirmSave}
      />
      <RestartDialog open={restartOpen} onOpenChange={setRestartOpen} onRestart={() => void restartApplication()} />
    </PageShell>
  );
}

export const component = SettingsPage;
