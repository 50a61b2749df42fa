import { z } from 'zod';

// The engine configuration as the shell and the REST API send it. Only `tcp` and `sinks` are
// always there: the shell's answer in external mode has no `workers`, `api` or `redb`.
const optionalText = z.string().nullish();

export const engineConfigSchema = z.object({
  tcp: z.object({ port: z.number(), enabled: z.boolean(), host: z.string() }),
  watcher: z.object({ directory: optionalText, enabled: z.boolean().optional() }).optional(),
  msh_overrides: z
    .object({
      sending_application: optionalText,
      sending_facility: optionalText,
      receiving_application: optionalText,
      receiving_facility: optionalText,
      processing_id: optionalText,
      regenerate_timestamp: z.boolean().optional(),
      regenerate_control_id: z.boolean().optional(),
    })
    .nullish(),
  sinks: z.array(z.object({ type: z.string(), url: z.string(), secret: optionalText, timeout: z.number().optional() })),
  workers: z.object({ count: z.number(), max_attempts: z.number() }).optional(),
  api: z.object({ port: z.number(), host: z.string(), enabled: z.boolean() }).optional(),
  redb: z.object({ data_dir: optionalText, cache_size: z.number().optional() }).optional(),
});

export type EngineConfig = z.infer<typeof engineConfigSchema>;
export type MshOverrides = NonNullable<EngineConfig['msh_overrides']>;
export type SinkConfig = EngineConfig['sinks'][number];
