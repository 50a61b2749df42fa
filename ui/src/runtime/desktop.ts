import { z } from 'zod';
import type { BridgeArgs, BridgeCommand, PelorinBridgeGlobals } from '../../bridge/contract';
import { engineConfigSchema } from '../shared/engine-config';

function bridgeGlobals(): PelorinBridgeGlobals {
  return (typeof globalThis !== 'undefined' ? globalThis : window) as PelorinBridgeGlobals;
}

/** True inside the desktop application's window. Read afresh each time. */
export function isDesktop(): boolean {
  return bridgeGlobals().__PELORIN_DESKTOP__ === true;
}

// What each command the page invokes answers, checked where the answer comes in.
const answers = {
  get_runtime_config: z.object({ pelorin_api_url: z.string().optional() }),
  get_service_mode: z.enum(['embedded', 'external']),
  get_lan_ip: z.string().nullable(),
  get_pelorin_configuration: engineConfigSchema,
  save_pelorin_configuration: z.null(),
  'plugin:process|restart': z.unknown(),
} satisfies Partial<Record<BridgeCommand, z.ZodType>>;

export type PageCommand = keyof typeof answers;
export type CommandAnswer<C extends PageCommand> = z.infer<(typeof answers)[C]>;

/**
 * Runs a shell command. Rejects with the shell's plain error text, or with an error when the
 * answer is not what the command answers.
 */
export async function invokeCommand<C extends PageCommand>(name: C, args: BridgeArgs = {}): Promise<CommandAnswer<C>> {
  const ipc = bridgeGlobals().__PELORIN_IPC__;
  if (!ipc) throw new Error('The desktop bridge is not available');
  const checked = answers[name].safeParse(await ipc.invoke(name, args));
  if (!checked.success) throw new Error(`Unexpected answer to ${name}: ${z.prettifyError(checked.error)}`);
  return checked.data as CommandAnswer<C>;
}
