/**
 * The contract between the web interface and the desktop application that hosts it.
 *
 * The desktop window injects a script into every document it loads that sets two globals:
 *
 * - `window.__PELORIN_DESKTOP__ === true` marks desktop mode. Anything else (absent, false,
 *   "true") means a plain browser, where the page talks to the engine's REST API alone.
 * - `window.__PELORIN_IPC__` is the command and event bridge:
 *   - `invoke(name, args)` runs the shell command `name` with one object of named arguments
 *     (`{}` when there are none) and returns a Promise of its JSON result. It rejects with a
 *     plain text (a `string`, never an `Error`): the command's own error text, or the bridge's
 *     refusal, e.g. "Command nope not found" for a name the shell does not know.
 *   - `listen(event, handler)` calls `handler(payload)` for every event of that name the shell
 *     emits ("service:ready", "tray:install_service_requested", ...) and returns a function
 *     that stops the listening. Payloads are JSON values (a text for the "service:*" events,
 *     none for the "tray:*" ones).
 *
 * Both globals exist before the page's own scripts run.
 *
 * The web interface invokes `get_runtime_config`, `get_service_mode`, `get_lan_ip`,
 * `get_pelorin_configuration`, `save_pelorin_configuration` and "plugin:process|restart"
 * (src/runtime/desktop.ts checks each answer). It listens to no event of the shell: `PageEvent`
 * is empty. `get_runtime_config` answers once the shell's engine has started (or failed to): the
 * engine's REST address as a literal ("http://127.0.0.1:7888" for the default), or "" when no
 * engine runs, which the page reads as its default address. A shell that cannot tell yet
 * refuses the call, and the page asks again.
 */

export type BridgeCommand =
  | 'get_lan_ip'
  | 'get_service_mode'
  | 'get_runtime_config'
  | 'setup_daemon_service'
  | 'check_service_status'
  | 'cleanup_daemon_service'
  | 'reset_pelorin_database'
  | 'stop_daemon_service_cmd'
  | 'start_daemon_service_cmd'
  | 'get_pelorin_configuration'
  | 'save_pelorin_configuration'
  | 'plugin:process|restart';

/** The shell events the page listens to: none. */
export type PageEvent = never;

export type BridgeArgs = Record<string, unknown>;

export type BridgeEventHandler = (payload: unknown) => void;

export type Unlisten = () => void;

export interface PelorinIpc {
  invoke(name: string, args?: BridgeArgs): Promise<unknown>;
  listen(event: string, handler: BridgeEventHandler): Unlisten;
}

export interface PelorinBridgeGlobals {
  __PELORIN_DESKTOP__?: boolean;
  __PELORIN_IPC__?: PelorinIpc;
}
