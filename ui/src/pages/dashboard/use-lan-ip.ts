import { useQuery } from '@tanstack/react-query';
import { useState } from 'react';
import { lanIpQuery } from '../../engine/queries';
import { isDesktop } from '../../runtime/desktop';

/** The machine's LAN address as the shell sees it; none in a browser. */
export function useLanIp(): string | null {
  const [desktop] = useState(isDesktop);
  return useQuery({ ...lanIpQuery, enabled: desktop }).data ?? null;
}
