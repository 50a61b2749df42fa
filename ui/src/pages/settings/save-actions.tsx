import { Loader2 } from '../../shared/icons';
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from '../../shared/ui/alert-dialog';
import { Button } from '../../shared/ui/button';
import { Tooltip, TooltipContent, TooltipTrigger } from '../../shared/ui/tooltip';
import { API_ADDRESS_WARNING } from './server-cards';

export const WEB_MODE_SAVE_TOOLTIP = 'Configuration saving is only available in desktop mode';

interface SaveButtonProps {
  desktop: boolean;
  disabled: boolean;
  saving: boolean;
  onPress: () => void;
}

export function SaveButton({ desktop, disabled, saving, onPress }: SaveButtonProps) {
  const button = (
    <Button size="lg" className="w-full sm:w-auto" disabled={disabled || saving || !desktop} onClick={onPress}>
      {saving && <Loader2 className="animate-spin" />}
      {saving ? 'Saving...' : 'Save Configuration'}
    </Button>
  );
  return (
    <div className="flex justify-end">
      {desktop ? (
        button
      ) : (
        // A disabled button gets no pointer events, so the tooltip hangs on a wrapper.
        <Tooltip>
          <TooltipTrigger asChild>
            <span tabIndex={0} data-testid="save-tooltip-trigger" className="w-full sm:w-auto">
              {button}
            </span>
          </TooltipTrigger>
          <TooltipContent>{WEB_MODE_SAVE_TOOLTIP}</TooltipContent>
        </Tooltip>
      )}
    </div>
  );
}

interface SaveConfirmationProps {
  open: boolean;
  saving: boolean;
  apiAddressChanged: boolean;
  onOpenChange: (open: boolean) => void;
  onConfirm: () => void;
}

export function SaveConfirmation({ open, saving, apiAddressChanged, onOpenChange, onConfirm }: SaveConfirmationProps) {
  return (
    <AlertDialog open={open} onOpenChange={onOpenChange}>
      <AlertDialogContent>
        <AlertDialogHeader>
          <AlertDialogTitle>Save Configuration?</AlertDialogTitle>
          <AlertDialogDescription>
            This will save your configuration changes. You will need to restart the application for the changes to take effect.
          </AlertDialogDescription>
          {apiAddressChanged && (
            <p data-testid="api-address-confirm-warning" className="text-sm font-medium text-[rgb(146,64,14)]">
              {API_ADDRESS_WARNING}
            </p>
          )}
        </AlertDialogHeader>
        <AlertDialogFooter>
          <AlertDialogCancel disabled={saving}>Cancel</AlertDialogCancel>
          <AlertDialogAction disabled={saving} onClick={onConfirm}>
            {saving ? 'Saving...' : 'Save Configuration'}
          </AlertDialogAction>
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}

interface RestartDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onRestart: () => void;
}

export function RestartDialog({ open, onOpenChange, onRestart }: RestartDialogProps) {
  return (
    <AlertDialog open={open} onOpenChange={onOpenChange}>
      <AlertDialogContent>
        <AlertDialogHeader>
          <AlertDialogTitle>Configuration Saved Successfully</AlertDialogTitle>
          <AlertDialogDescription>
            Your configuration has been saved. The application must be restarted for the changes to take effect.
          </AlertDialogDescription>
        </AlertDialogHeader>
        <AlertDialogFooter>
          <AlertDialogCancel>Restart Later</AlertDialogCancel>
          <AlertDialogAction onClick={onRestart}>Restart Now</AlertDialogAction>
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}
