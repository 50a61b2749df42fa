import { zodResolver } from '@hookform/resolvers/zod';
import { useEffect } from 'react';
import { useForm } from 'react-hook-form';
import { toast } from 'sonner';
import { Button } from '../../shared/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '../../shared/ui/dialog';
import { Input } from '../../shared/ui/input';
import { Label } from '../../shared/ui/label';
import { FieldError } from './fields';
import { DEFAULT_SINK_TIMEOUT, sinkTimeout, type WebhookSinkEntry } from './form-model';
import { sinkDialogSchema, type SinkDialogValues } from './form-schema';

const emptyFields: SinkDialogValues = { url: '', secret: '', timeout: String(DEFAULT_SINK_TIMEOUT) };

function fieldsOf(entry: WebhookSinkEntry | null): SinkDialogValues {
  if (!entry) return emptyFields;
  return { url: entry.url, secret: entry.secret ?? '', timeout: String(sinkTimeout(entry.timeout)) };
}

interface Props {
  open: boolean;
  editing: WebhookSinkEntry | null;
  onClose: () => void;
  onSubmit: (values: { url: string; secret: string; timeout: number }) => void;
}

/** Adds or edits one webhook; nothing leaves the page until the configuration is saved. */
export function WebhookSinkDialog({ open, editing, onClose, onSubmit }: Props) {
  const form = useForm<SinkDialogValues>({ resolver: zodResolver(sinkDialogSchema), defaultValues: emptyFields });
  const { register, reset, handleSubmit, formState } = form;

  useEffect(() => {
    if (open) reset(fieldsOf(editing));
    else reset(emptyFields);
  }, [open, editing, reset]);

  const submit = handleSubmit(
    (values) => onSubmit({ url: values.url, secret: values.secret, timeout: Number(values.timeout.trim()) }),
    (errors) => {
      if (errors.url) toast.error('Please enter a webhook URL');
    },
  );

  return (
    <Dialog open={open} onOpenChange={(next) => !next && onClose()}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>{editing ? 'Edit Webhook Sink' : 'Add Webhook Sink'}</DialogTitle>
          <DialogDescription>Configure a webhook endpoint to receive event notifications</DialogDescription>
        </DialogHeader>
        <div className="space-y-4">
          <div className="space-y-2">
            <Label htmlFor="webhook-url">Webhook URL</Label>
            <Input id="webhook-url" type="url" placeholder="https://example.com/webhook" {...register('url')} />
          </div>
          <div className="space-y-2">
            <Label htmlFor="webhook-secret">Secret (optional)</Label>
            {/* A password input that browsers are asked not to keep or offer elsewhere. */}
            <Input
              id="webhook-secret"
              type="password"
              autoComplete="new-password"
              spellCheck={false}
              placeholder="Optional secret key for Bearer token auth"
              {...register('secret')}
            />
          </div>
          <div className="space-y-2">
            <Label htmlFor="webhook-timeout">Timeout (seconds)</Label>
            <Input
              id="webhook-timeout"
              type="number"
              min={1}
              placeholder="30"
              aria-invalid={formState.errors.timeout ? true : undefined}
              aria-describedby={formState.errors.timeout ? 'webhook-timeout-error' : undefined}
              {...register('timeout')}
            />
            <FieldError id="webhook-timeout" message={formState.errors.timeout?.message} />
          </div>
        </div>
        <DialogFooter>
          <Button variant="outline" onClick={onClose}>
            Cancel
          </Button>
          <Button onClick={() => void submit()}>{editing ? 'Update Sink' : 'Add Sink'}</Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
