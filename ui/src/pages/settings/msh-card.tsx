import { Controller, type Control } from 'react-hook-form';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '../../shared/ui/card';
import { Label } from '../../shared/ui/label';
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from '../../shared/ui/select';
import { SwitchRow, TextField } from './fields';
import type { SettingsFormValues } from './form-model';

const texts = [
  ['msh.sending_application', 'msh-sending-app', 'Sending Application (MSH-3)'],
  ['msh.sending_facility', 'msh-sending-facility', 'Sending Facility (MSH-4)'],
  ['msh.receiving_application', 'msh-receiving-app', 'Receiving Application (MSH-5)'],
  ['msh.receiving_facility', 'msh-receiving-facility', 'Receiving Facility (MSH-6)'],
] as const;

export function MshCard({ control, readOnly }: { control: Control<SettingsFormValues>; readOnly: boolean }) {
  return (
    <Card>
      <CardHeader>
        <CardTitle>MSH Header Overrides</CardTitle>
        <CardDescription>Override HL7 message header (MSH segment) fields</CardDescription>
      </CardHeader>
      <CardContent className="space-y-4">
        <div className="grid grid-cols-1 gap-4 md:grid-cols-2">
          {texts.map(([name, id, label]) => (
            <TextField key={id} control={control} name={name} id={id} label={label} placeholder="Optional" disabled={readOnly} />
          ))}
          <Controller
            control={control}
            name="msh.processing_id"
            render={({ field }) => (
              <div className="space-y-2">
                <Label htmlFor="msh-processing-id">Processing ID (MSH-11)</Label>
                <Select value={field.value} onValueChange={field.onChange} disabled={readOnly}>
                  <SelectTrigger id="msh-processing-id" className="w-full" ref={field.ref}>
                    <SelectValue placeholder="None (optional)" />
                  </SelectTrigger>
                  <SelectContent>
                    <SelectItem value="P">P - Production</SelectItem>
                    <SelectItem value="T">T - Test</SelectItem>
                    <SelectItem value="D">D - Debug</SelectItem>
                  </SelectContent>
                </Select>
              </div>
            )}
          />
        </div>
        <SwitchRow
          control={control}
          name="msh.regenerate_timestamp"
          id="msh-regen-timestamp"
          label="Regenerate Message Timestamp (MSH-7)"
          help="Generate new timestamp when processing message"
          disabled={readOnly}
        />
        <SwitchRow
          control={control}
          name="msh.regenerate_control_id"
          id="msh-regen-control-id"
          label="Regenerate Message Control ID (MSH-10)"
          help="Generate new control ID when processing message"
          disabled={readOnly}
        />
      </CardContent>
    </Card>
  );
}
