import { useState } from 'react';
import { useFieldArray, type Control } from 'react-hook-form';
import { toast } from 'sonner';
import { Pencil, Plus, Trash2 } from '../../shared/icons';
import { Button } from '../../shared/ui/button';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '../../shared/ui/card';
import { Table, TableBody, TableCell, TableHead, TableHeader, TableRow } from '../../shared/ui/table';
import type { SettingsFormValues, WebhookSinkEntry } from './form-model';
import { WebhookSinkDialog } from './webhook-sink-dialog';

/** The same mask for every secret, so the table tells nothing of its length. */
export const SECRET_MASK = '••••••••';

export function maskedSecret(secret: string | null | undefined): string | null {
  return typeof secret === 'string' && secret !== '' ? SECRET_MASK : null;
}

function newSinkId(): string {
  return Math.random().toString(36).substring(2, 11);
}

type DialogState = { open: false } | { open: true; editing: WebhookSinkEntry | null };

export function SinksCard({ control, readOnly }: { control: Control<SettingsFormValues>; readOnly: boolean }) {
  // keyName keeps the entries' own `id` apart from the keys the field array gives its rows.
  const { fields, append, update, remove } = useFieldArray({ control, name: 'sinks', keyName: 'rowKey' });
  const [dialog, setDialog] = useState<DialogState>({ open: false });

  const submit = (values: { url: string; secret: string; timeout: number }) => {
    if (dialog.open && dialog.editing) {
      const index = fields.findIndex((entry) => entry.id === dialog.editing?.id);
      const entry = fields[index];
      if (entry) update(index, { id: entry.id, ...values });
      toast.success('Webhook sink updated successfully');
    } else {
      append({ id: newSinkId(), ...values });
      toast.success('Webhook sink added successfully');
    }
    setDialog({ open: false });
  };

  return (
    <Card>
      <CardHeader>
        <CardTitle>Webhook Sinks</CardTitle>
        <CardDescription>Manage webhook endpoints for event notifications</CardDescription>
      </CardHeader>
      <CardContent className="space-y-4">
        <div className="rounded-md border">
          <Table>
            <TableHeader>
              <TableRow>
                <TableHead>URL</TableHead>
                <TableHead>Secret</TableHead>
                <TableHead className="text-right">Actions</TableHead>
              </TableRow>
            </TableHeader>
            <TableBody>
              {fields.length === 0 ? (
                <TableRow>
                  <TableCell colSpan={3} className="text-center text-muted-foreground">
                    No webhook sinks configured
                  </TableCell>
                </TableRow>
              ) : (
                fields.map((entry, index) => {
                  const mask = maskedSecret(entry.secret);
                  return (
                    <TableRow key={entry.rowKey} data-testid="sink-row">
                      <TableCell className="font-mono">{entry.url}</TableCell>
                      <TableCell>
                        {mask ? <span className="font-mono">{mask}</span> : <span className="text-muted-foreground">None</span>}
                      </TableCell>
                      <TableCell className="text-right">
                        <Button
                          variant="ghost"
                          size="icon"
                          aria-label="Edit sink"
                          disabled={readOnly}
                          onClick={() => setDialog({ open: true, editing: { id: entry.id, url: entry.url, secret: entry.secret, timeout: entry.timeout } })}
                        >
                          <Pencil />
                        </Button>
                        <Button
                          variant="ghost"
                          size="icon"
                          aria-label="Delete sink"
                          disabled={readOnly}
                          onClick={() => {
                            remove(index);
                            toast.success('Webhook sink deleted successfully');
                          }}
                        >
                          <Trash2 className="text-destructive" />
                        </Button>
                      </TableCell>
                    </TableRow>
                  );
                })
              )}
            </TableBody>
          </Table>
        </div>
        <Button variant="outline" className="w-full" disabled={readOnly} onClick={() => setDialog({ open: true, editing: null })}>
          <Plus />
          Add Sink
        </Button>
        <WebhookSinkDialog
          open={dialog.open}
          editing={dialog.open ? dialog.editing : null}
          onClose={() => setDialog({ open: false })}
          onSubmit={submit}
        />
      </CardContent>
    </Card>
  );
}
