import { useEffect, useState } from 'react';
import { invokeCommand, isDesktop } from '../../runtime/desktop';

/** The machine's LAN address as the shell sees it; none in a browser. */
export function useLanIp(): string | null {
  const [address, setAddress] = useState<string | null>(null);
  useEffect(() => {
    if (!isDesktop()) return;
    let live = true;
    invokeCommand<string | null>('get_lan_ip').then(
      (ip) => {
        if (!live) return;
        if (typeof ip === 'string' && ip !== '') {
          console.log('[useLanIp] Detected LAN IP:', ip);
          setAddress(ip);
        } else {
          console.warn('[useLanIp] Failed to detect LAN IP, will use fallback');
        }
      },
      (error: unknown) => live && console.error('[useLanIp] Error getting LAN IP:', error),
    );
    return () => {
      live = false;
    };
  }, []);
  return address;
}
