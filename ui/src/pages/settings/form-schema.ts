import { z } from 'zod';

// The engine reads these as whole numbers; an empty field, a fraction or a value out of range is
// refused here with a line under the field rather than sent to the shell as 0 or null.
function wholeNumber(min: number, max: number, message: string) {
  return z.string().refine((value) => {
    const text = value.trim();
    if (!/^\d+$/.test(text)) return false;
    const n = Number(text);
    return n >= min && n <= max;
  }, message);
}

const PORT = 'Enter a port from 1 to 65535';
const portText = wholeNumber(1, 65535, PORT);

export const settingsSchema = z.object({
  tcp: z.object({ host: z.string(), port: portText, enabled: z.boolean() }),
  api: z.object({ host: z.string(), port: portText, enabled: z.boolean() }),
  workers: z.object({
    count: wholeNumber(1, Number.MAX_SAFE_INTEGER, 'Enter a worker count of at least 1'),
    max_attempts: wholeNumber(0, Number.MAX_SAFE_INTEGER, 'Enter a number of attempts of 0 or more'),
  }),
  watcher: z.object({ enabled: z.boolean(), directory: z.string() }),
  msh: z.object({
    sending_application: z.string(),
    sending_facility: z.string(),
    receiving_application: z.string(),
    receiving_facility: z.string(),
    processing_id: z.enum(['', 'P', 'T', 'D']),
    regenerate_timestamp: z.boolean(),
    regenerate_control_id: z.boolean(),
  }),
  sinks: z.array(
    z.object({ id: z.string(), url: z.string(), secret: z.string().nullish(), timeout: z.number() }),
  ),
});

/** The sink dialog's fields; only an empty URL is refused besides the timeout. */
export const sinkDialogSchema = z.object({
  url: z.string().min(1, 'Please enter a webhook URL'),
  secret: z.string(),
  timeout: wholeNumber(1, Number.MAX_SAFE_INTEGER, 'Enter a timeout of at least 1 second'),
});

export type SinkDialogValues = z.infer<typeof sinkDialogSchema>;
