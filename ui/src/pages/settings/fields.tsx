import type { ReactNode } from 'react';
import { Controller, type Control, type FieldPathByValue } from 'react-hook-form';
import { Input } from '../../shared/ui/input';
import { Label } from '../../shared/ui/label';
import { Switch } from '../../shared/ui/switch';
import type { SettingsFormValues } from './form-model';

type Form = Control<SettingsFormValues>;

/** The line under a field that says why its value cannot be saved. */
export function FieldError({ id, message }: { id: string; message?: string }) {
  if (!message) return null;
  return (
    <p id={`${id}-error`} role="alert" className="text-sm text-destructive">
      {message}
    </p>
  );
}

interface TextFieldProps {
  control: Form;
  name: FieldPathByValue<SettingsFormValues, string>;
  id: string;
  label: string;
  placeholder: string;
  disabled: boolean;
  type?: 'text' | 'number';
  min?: number;
}

/** A labelled text or number input; a number field keeps its text so an empty one can be refused. */
export function TextField({ control, name, id, label, placeholder, disabled, type = 'text', min }: TextFieldProps) {
  return (
    <Controller
      control={control}
      name={name}
      render={({ field, fieldState }) => (
        <div className="space-y-2">
          <Label htmlFor={id}>{label}</Label>
          <Input
            id={id}
            type={type}
            min={min}
            placeholder={placeholder}
            disabled={disabled}
            name={field.name}
            ref={field.ref}
            value={field.value}
            onChange={(event) => field.onChange(event.target.value)}
            onBlur={field.onBlur}
            aria-invalid={fieldState.error ? true : undefined}
            aria-describedby={fieldState.error ? `${id}-error` : undefined}
          />
          <FieldError id={id} message={fieldState.error?.message} />
        </div>
      )}
    />
  );
}

interface SwitchRowProps {
  control: Form;
  name: FieldPathByValue<SettingsFormValues, boolean>;
  id: string;
  label: string;
  help?: ReactNode;
  disabled: boolean;
}

/** A switch at the right of its label; a click on the label toggles it. */
export function SwitchRow({ control, name, id, label, help, disabled }: SwitchRowProps) {
  return (
    <Controller
      control={control}
      name={name}
      render={({ field }) => (
        <div className="flex items-center justify-between gap-4">
          <div className="space-y-1">
            <Label htmlFor={id}>{label}</Label>
            {help && <p className="text-sm text-muted-foreground">{help}</p>}
          </div>
          <Switch id={id} checked={field.value} onCheckedChange={field.onChange} disabled={disabled} ref={field.ref} />
        </div>
      )}
    />
  );
}
