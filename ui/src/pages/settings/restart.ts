import { toast } from 'sonner';
import { invokeCommand } from '../../runtime/desktop';

/** Ends the application and starts it again; the page gets no answer when that works. */
export async function restartApplication(): Promise<void> {
  try {
    await invokeCommand('plugin:process|restart');
  } catch (error) {
    console.error('Failed to restart application:', error);
    toast.error('Failed to restart application', { description: 'Please restart manually' });
  }
}
