import { useQueryClient } from '@tanstack/react-query';
import { toast } from 'sonner';
import { engineAddress } from '../../engine/queries';
import { engineJson } from '../../engine/rest';
import { AlertTriangle } from '../../shared/icons';
import { errorText } from '../../shared/error-text';
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
  AlertDialogTrigger,
} from '../../shared/ui/alert-dialog';
import { Button } from '../../shared/ui/button';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '../../shared/ui/card';

const RELOAD_AFTER_MS = 1000;

/** Empties the engine's queue over its REST API, then starts the page afresh. */
export async function resetDatabase(baseUrl: Promise<string>): Promise<void> {
  try {
    const answer = await engineJson<{ cleared?: number }>(await baseUrl, '/api/messages/clear', { method: 'POST' });
    toast.success('Database cleared successfully', { description: `Cleared ${answer.cleared} messages from queue` });
    setTimeout(() => window.location.reload(), RELOAD_AFTER_MS);
  } catch (error) {
    toast.error('Failed to clear database', { description: errorText(error, String(error)) });
    console.error('Database clear error:', error);
  }
}

export function DangerZone() {
  const queryClient = useQueryClient();
  return (
    <Card className="border-destructive">
      <CardHeader>
        <CardTitle className="flex items-center gap-2 text-destructive">
          <AlertTriangle className="size-5" />
          Danger Zone
        </CardTitle>
        <CardDescription>Irreversible and destructive actions</CardDescription>
      </CardHeader>
      <CardContent>
        <div className="flex items-center justify-between gap-4">
          <div>
            <p className="font-medium">Reset Database</p>
            <p className="text-sm text-muted-foreground">Delete all messages and queue data. This action cannot be undone.</p>
          </div>
          <AlertDialog>
            <AlertDialogTrigger asChild>
              <Button variant="destructive">Reset Database</Button>
            </AlertDialogTrigger>
            <AlertDialogContent>
              <AlertDialogHeader>
                <AlertDialogTitle>Are you absolutely sure?</AlertDialogTitle>
                <AlertDialogDescription>
                  This will permanently delete all messages and queue data from the database. This action cannot be undone and
                  all message history will be lost.
                </AlertDialogDescription>
              </AlertDialogHeader>
              <AlertDialogFooter>
                <AlertDialogCancel>Cancel</AlertDialogCancel>
                <AlertDialogAction
                  className="bg-destructive text-destructive-foreground hover:bg-destructive/90"
                  onClick={() => void resetDatabase(engineAddress(queryClient))}
                >
                  Yes, reset database
                </AlertDialogAction>
              </AlertDialogFooter>
            </AlertDialogContent>
          </AlertDialog>
        </div>
      </CardContent>
    </Card>
  );
}
